// Deletions dropped in bursts, as another device's removal of a folder
// sends them: filed together, one save of the sync state per batch, and
// after a power cut in the middle of a burst nothing deleted comes back
// and nothing else goes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "daemon/editing/dropping.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/sync/scan.hpp"
#include "daemon/sync/turns.hpp"
#include "files_space_fixture.hpp"
#include "store/sync_state.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::daemon::dropping_test {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

// Counts the saves of any sync state (each is a whole write renamed onto
// its state file, or an append to its log) and the flushes of each folder
// by its name.
class CountingSaves : public EnvWrapper {
public:
    using EnvWrapper::EnvWrapper;
    Result<void> rename(const fs::path& from, const fs::path& to) override {
        if (to.filename() == "state.json") ++saves;
        return EnvWrapper::rename(from, to);
    }
    Result<std::unique_ptr<WritableFile>> open_writable(const fs::path& path, tarnwick::OpenMode how,
                                                        mode_t mode) override {
        if (path.filename() == "state.log" && how == tarnwick::OpenMode::append_existing) ++saves;
        return EnvWrapper::open_writable(path, how, mode);
    }
    Result<void> sync_folder(const fs::path& path) override {
        {
            std::lock_guard lock(mutex);
            ++flushes[path.lexically_normal().filename().string()];
        }
        return EnvWrapper::sync_folder(path);
    }
    std::atomic<int> saves{0};
    std::mutex mutex;
    std::map<std::string, int> flushes;
};

class Dropping : public testing::FilesSpaceTest {
protected:
    // The daemon stopped and started again on the same profile over `env`.
    void restart(Env& env) {
        d.reset();
        auto made = Daemon::make(profile(), ListenAddress{"127.0.0.1", 41000}, {}, env);
        ASSERT_TRUE(made) << made.error().message;
        d = *made;
    }
    // Files written and logged through the daemon, so that sync knows them.
    void write_all(const std::string& at, const std::vector<std::string>& paths) {
        for (const auto& path : paths) ASSERT_TRUE(keep_file(*d, at, path, "bytes of " + path, me)) << path;
    }
    // Every path dropped at once, each from a thread of its own, while the
    // filing turn is held until all of them have started: what each got.
    std::map<std::string, bool> drop_at_once(const std::string& at, const std::vector<std::string>& paths) {
        std::vector<char> ok(paths.size(), 0);
        std::atomic<std::size_t> started{0};
        std::vector<std::thread> threads;
        {
            auto turn = filing_turn(d->turns(), at)->lock_blocking();
            for (std::size_t i = 0; i < paths.size(); ++i)
                threads.emplace_back([&, i] {
                    ++started;
                    ok[i] = drop_file(*d, at, paths[i], me).has_value();
                });
            while (started < paths.size()) std::this_thread::yield();
        }
        for (auto& t : threads) t.join();
        std::map<std::string, bool> out;
        for (std::size_t i = 0; i < paths.size(); ++i) out[paths[i]] = ok[i] != 0;
        return out;
    }
    // The winning file row of each path, as read from the log on disk.
    std::map<std::string, store::Op> winners(const fs::path& space) const {
        std::map<std::string, store::Op> out;
        for (auto& op : ops_in(space / "_meta" / "tables" / "_files.table.jsonl")) {
            auto [it, fresh] = out.emplace(op.key, op);
            if (!fresh && op.hlc > it->second.hlc) it->second = op;
        }
        return out;
    }
    static bool is_deletion(const store::Op& op) {
        if (!op.value) return false;
        const auto row = sync::FileOp::parse(*op.value);
        return row && row->del;
    }
    static std::string bytes_at(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

std::vector<std::string> numbered(const std::string& stem, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(stem + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt");
    return out;
}

TEST_F(Dropping, ABurstIsFiledInBatchesEachDeletionWithItsOwnRow) {
    const auto gone = numbered("gone", 32);
    const std::vector<std::string> kept{"gone0/stays.txt", "other/stays.txt"};
    write_all(address, gone);
    write_all(address, kept);
    CountingSaves env(clock);
    restart(env);
    auto feed = d->feed().changes.subscribe();

    for (const auto& [path, ok] : drop_at_once(address, gone)) EXPECT_TRUE(ok) << path;
    // Every deletion alone would save the state 32 times.
    EXPECT_LE(env.saves.load(), 3) << "the state is saved once per batch";
    // Nothing was published under the paths: "spaces" is told once a batch,
    // and each telling starts a pass of the person's other devices.
    int spaces_told = 0;
    for (auto got = feed.try_receive(); const auto* text = std::get_if<std::string>(&got); got = feed.try_receive())
        spaces_told += *text == "spaces";
    EXPECT_GE(spaces_told, 1);
    EXPECT_LE(spaces_told, env.saves.load()) << "spaces was told more than once a batch";
    // Each folder touched is flushed once per batch, not once per file.
    for (const std::string touched : {"gone0", "gone1", "gone2"}) {
        EXPECT_GE(env.flushes[touched], 1) << touched << " was never flushed";
        EXPECT_LE(env.flushes[touched], env.saves.load()) << touched << " was flushed more than once in a batch";
    }

    const auto state = sync::State::load(folder);
    const auto rows = winners(folder);
    for (const auto& path : gone) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(fs::exists(folder / path));
        EXPECT_FALSE(state.seen.contains(path));
        ASSERT_TRUE(rows.contains(path));
        EXPECT_TRUE(is_deletion(rows.at(path)));
        EXPECT_EQ(rows.at(path).writer, me);
    }
    for (const auto& path : kept) {
        SCOPED_TRACE(path);
        EXPECT_EQ(bytes_at(folder / path), "bytes of " + path);
        EXPECT_TRUE(state.seen.contains(path));
        EXPECT_FALSE(is_deletion(rows.at(path)));
    }
    // A path with nothing there is answered alone, and the burst goes on.
    const auto again = drop_at_once(address, {gone[0], "other/stays.txt"});
    EXPECT_FALSE(again.at(gone[0]));
    EXPECT_TRUE(again.at("other/stays.txt"));
    EXPECT_FALSE(fs::exists(folder / "other/stays.txt"));

    // The same path twice at once: one drops it, the other finds nothing
    // there (which the door answers 404, not as a failure).
    write_all(address, {"twice.txt"});
    std::vector<Result<ordered_json>> both;
    {
        auto turn = filing_turn(d->turns(), address)->lock_blocking();
        std::atomic<int> started{0};
        std::vector<Result<ordered_json>> got(2, fail(ErrorKind::io, "not run"));
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                ++started;
                got[static_cast<std::size_t>(i)] = drop_file(*d, address, "twice.txt", me);
            });
        while (started < 2) std::this_thread::yield();
        turn.release();
        for (auto& t : threads) t.join();
        both = std::move(got);
    }
    EXPECT_NE(both[0].has_value(), both[1].has_value());
    for (const auto& r : both) {
        if (!r) {
            EXPECT_EQ(r.error().kind, ErrorKind::not_found) << r.error().message;
        }
    }
}

// Runs `on_first` at the first removal of a file of the given name.
class RemovalHook : public CountingSaves {
public:
    using CountingSaves::CountingSaves;
    Result<void> remove(const fs::path& path) override {
        if (path.filename() == name && !fired.exchange(true)) on_first();
        return CountingSaves::remove(path);
    }
    std::string name;
    std::function<void()> on_first;
    std::atomic<bool> fired{false};
};

TEST_F(Dropping, DeletionsThatComeWhileABatchRemovesJoinIt) {
    // A burst from another device reaches the door one by one: the first
    // finds no one dropping and starts a batch alone. The rest, come while
    // it removes, are filed with it, not in a batch of their own after it.
    const auto later = numbered("late", 6);
    write_all(address, later);
    write_all(address, {"late0/first.txt"});
    RemovalHook env(clock);
    restart(env);
    std::vector<char> ok(later.size(), 0);
    std::vector<std::thread> threads;
    bool all_waiting = false;
    env.name = "first.txt";
    env.on_first = [&] {
        for (std::size_t i = 0; i < later.size(); ++i)
            threads.emplace_back([&, i] { ok[i] = drop_file(*d, address, later[i], me).has_value(); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (drops_waiting(folder) < later.size() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        all_waiting = drops_waiting(folder) == later.size();
    };
    EXPECT_TRUE(drop_file(*d, address, "late0/first.txt", me));
    for (auto& t : threads) t.join();
    ASSERT_TRUE(all_waiting);
    for (std::size_t i = 0; i < later.size(); ++i) EXPECT_TRUE(ok[i]) << later[i];
    EXPECT_EQ(env.saves.load(), 1) << "the state is saved once, for the first and those that came";
    for (const std::string touched : {"late0", "late1", "late2"}) EXPECT_EQ(env.flushes[touched], 1) << touched;
    const auto state = sync::State::load(folder);
    for (const auto& path : later) {
        EXPECT_FALSE(fs::exists(folder / path)) << path;
        EXPECT_FALSE(state.seen.contains(path)) << path;
    }
}

TEST_F(Dropping, APowerCutInABurstResurrectsNothingAndLosesNothing) {
    // How many disk changes a whole burst makes, from a run with no cut.
    std::uint64_t budget = 0;
    {
        const std::string at = own("dry", 2);
        write_all(at, numbered("d", 12));
        testing::FaultEnv dry(folder_of("dry"), 1, clock);
        restart(dry);
        (void)drop_at_once(at, numbered("d", 8));
        budget = dry.calls();
        restart(clock);
    }
    ASSERT_GT(budget, 8u);

    // 0: the burst ends, then the power goes before anything else is flushed.
    const std::vector<std::uint64_t> cuts{0, 1, budget / 4, budget / 2, 3 * budget / 4, budget - 1};
    for (std::size_t round = 0; round < cuts.size(); ++round) {
        SCOPED_TRACE("cut after " + std::to_string(cuts[round]) + " of " + std::to_string(budget) + " calls");
        const std::string name = "burst" + std::to_string(round);
        const std::string at = own(name, 10 + round);
        const fs::path space = folder_of(name);
        const auto all = numbered("d", 12);
        const std::vector<std::string> burst(all.begin(), all.begin() + 8);
        write_all(at, all);
        std::map<std::string, bool> answered;
        {
            testing::FaultEnv env(space, round, clock);
            restart(env);
            env.cut_after(cuts[round]);
            answered = drop_at_once(at, burst);
            env.power_cut(round % 2 ? testing::FaultEnv::Tails::some : testing::FaultEnv::Tails::none);
            restart(clock);
        }
        // Started again: the walk logs whatever the disk says changed.
        ASSERT_TRUE(scan_space(*d, at));

        const std::set<std::string> in_burst(burst.begin(), burst.end());
        const auto rows = winners(space);
        for (const auto& path : all) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(rows.contains(path));
            const bool there = fs::exists(space / path);
            if (!in_burst.contains(path)) {
                EXPECT_EQ(bytes_at(space / path), "bytes of " + path) << "a file not deleted was lost";
                EXPECT_FALSE(is_deletion(rows.at(path)));
            } else if (answered.at(path)) {
                EXPECT_FALSE(there) << "a deletion answered done came back";
                EXPECT_TRUE(is_deletion(rows.at(path))) << "a deletion answered done is not logged";
            } else {
                // Not answered: either way, but the disk and the rows agree.
                EXPECT_EQ(there, !is_deletion(rows.at(path)));
                if (there) {
                    EXPECT_EQ(bytes_at(space / path), "bytes of " + path);
                }
            }
        }
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace tarnwick::daemon::dropping_test
