// A sweep beside a space snapshot that is still being taken, and hostile
// files in the backups folder.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backup_fixture.hpp"
#include "fault_env.hpp"

namespace tarnwick::backup::testing::racing_test {
namespace {

using tarnwick::testing::FaultEnv;

class Racing : public BackupTest {};

TEST_F(Racing, ASweepBesideATakeRemovesNothingTheFinishedSnapshotNames) {
    fs::path space = profile() / "spaces" / "s1";
    for (int i = 0; i < 4; ++i) spill(space / ("f" + std::to_string(i) + ".txt"), std::string(static_cast<std::size_t>(1000 + i), 'x'));
    Takes takes;
    // An earlier snapshot left blobs that no snapshot names any more and
    // that are well past their hour: the take reuses them.
    {
        Backups plain(root());
        Index none;
        const auto old = plain.take(Kind::space, "s1", "", false, space, nullptr, none).value();
        ASSERT_TRUE(plain.drop(old.id));
        for (const auto& dir : fs::recursive_directory_iterator(root() / "blobs")) {
            if (dir.is_regular_file()) {
                ASSERT_TRUE(Env::system().set_mtime(dir.path(), 1'000'000'000'000));
            }
        }
    }
    spill(space / "new.txt", "new since");

    FaultEnv env(root(), 7);
    env.hold_syncs(true);
    Backups taking(root(), env, &takes);
    std::atomic<bool> done{false};
    Result<Snapshot> taken = fail(ErrorKind::internal, "not yet");
    std::thread take([&] {
        Index none;
        taken = taking.take(Kind::space, "s1", "", false, space, nullptr, none);
        done = true;
        env.wake();
    });
    // A sweep at every flush the take waits at, as of a day later.
    const Backups sweeping(root(), Env::system(), &takes);
    std::uint64_t passed = 0;
    for (;;) {
        env.wait_for([&] { return done.load() || env.syncs_at_hold() > passed; });
        if (done) break;
        auto swept = sweeping.sweep(30, Env::system().now_ms() / 1000 + k_day_s, std::nullopt);
        ASSERT_TRUE(swept) << swept.error().message;
        ++passed;
        env.pass_syncs(1);
    }
    take.join();
    env.hold_syncs(false);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_GT(passed, 2u);

    // Nothing in flight: a sweep now may clear tmp/, and still keeps all
    // that the snapshot names.
    ASSERT_TRUE(sweeping.sweep(30, Env::system().now_ms() / 1000 + k_day_s, std::nullopt));
    fs::create_directories(scratch());
    ASSERT_EQ(restore_all(sweeping, taken->id, scratch()), "");
    EXPECT_EQ(tree_of(scratch()), tree_of(space));
}

TEST_F(Racing, HostileFilesInTheBackupsFolderAreRefusedOrSkippedAndNothingIsWrittenOutside) {
    put("docs/a.txt", "mine");
    put("outside/keep.txt", "untouched");
    const std::string h(64, 'a');
    const auto header = [](const std::string& id) {
        return Snapshot{1, id, 1, Kind::frame, "", "", false, 1, 1}.to_text();
    };
    // Headers whose id leads elsewhere, lists of hostile paths and hashes.
    spill(root() / "snapshots" / "evil.json", header("../../outside/keep"));
    spill(root() / "snapshots" / "bad.json", header("bad"));
    spill(root() / "snapshots" / "bad.list",
          std::string(R"({"p":"../../outside/keep.txt","h":")") + h + R"(","n":1})" + "\n" +
              R"({"p":"/etc/passwd","h":")" + h + R"(","n":1})" + "\n" + R"({"p":"C:x","l":"/"})" + "\n" +
              R"({"p":"a\\..\\..\\b","l":"/"})" + "\n" + R"({"p":"ok.txt","h":"../../outside/keep.txt","n":1})" +
              "\n");
    spill(root() / "snapshots" / "types.json", R"({"v":"1","id":[],"at":1e999,"kind":{"profile":1,"x":2}})");
    spill(root() / "snapshots" / "deep.json", std::string(50'000, '[') + std::string(50'000, ']'));
    std::string nul = R"({"v":1,"id":"nul","at":1,"kind":"frame","files":0,"bytes":0})";
    nul[20] = '\0';
    spill(root() / "snapshots" / "nul.json", nul);
    spill(root() / "snapshots" / "huge.json",
          R"({"v":1,"id":"huge","at":99999999999999999999999,"kind":"frame","files":0,"bytes":0})");
    spill(root() / "stats.json", R"({"at":-1,"profile":"x","frame":[],"space":{}})");
    spill(root() / "index.json", R"({"../../outside/keep.txt":{"h":"../../outside","n":9,"mtime":0}})");

    const auto outside_before = tree_of(folder_.path());
    Backups backups(root());
    std::vector<std::string> ids;
    for (const auto& s : backups.list()) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"bad", "../../outside/keep"}));
    EXPECT_EQ(backups.stats(), Stats{});
    EXPECT_EQ(backups.get("../../outside/keep").error().message, "no such backup");
    EXPECT_EQ(backups.drop("../../outside/keep").error().message, "no such backup");
    // Restores refuse every path that could leave the folder and every hash
    // that is not a plain name.
    fs::create_directories(scratch());
    const auto items = backups.items("bad");
    ASSERT_TRUE(items) << items.error().message;
    for (const auto& item : *items) {
        const auto rel = safe_rel(item.p);
        if (!rel) continue;
        EXPECT_EQ(*rel, fs::path("ok.txt"));
        EXPECT_FALSE(backups.restore(item.h.value_or(""), scratch() / *rel));
    }
    // The sweep stops at the header it cannot follow, and removes nothing.
    EXPECT_FALSE(backups.sweep(1, 2'000'000'000, 1));
    Index index = backups.index();
    ASSERT_TRUE(backups.take(Kind::profile, "", "", false, profile(), profile_skip, index));

    auto outside_after = tree_of(folder_.path());
    const auto not_backups = [](auto& tree) {
        std::erase_if(tree, [](const auto& e) { return e.first.starts_with("profile/backups/"); });
    };
    auto before = outside_before;
    not_backups(before);
    not_backups(outside_after);
    EXPECT_EQ(outside_after, before);
}

}  // namespace
}  // namespace tarnwick::backup::testing::racing_test
