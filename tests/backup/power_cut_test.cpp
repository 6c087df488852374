// Power cuts at every disk call of a workload of profile snapshots, with
// files added, changed and deleted between them, and sweeps and drops in
// between. After each cut every snapshot whose take had answered restores
// byte for byte, no header names a missing or short blob, and the next
// take and sweep work.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

#include "backup_fixture.hpp"
#include "fault_env.hpp"

namespace tarnwick::backup::testing::power_cut_test {
namespace {

using tarnwick::testing::ClockEnv;
using tarnwick::testing::FaultEnv;

using Tree = std::map<std::string, std::string>;

// What the workload was told is done.
struct Reported {
    std::map<std::string, Tree> kept;  // snapshot id -> the profile as it was taken
    bool removing = false;             // a sweep or a drop was under way at the cut
};

std::uint64_t wall_s() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class PowerCut : public BackupTest {
protected:
    Tree profile_files() const {
        Tree out = tree_of(profile());
        std::erase_if(out, [](const auto& e) { return e.first.starts_with("backups/"); });
        return out;
    }

    // Changes a few files of the profile, from `rng`.
    void change(std::mt19937_64& rng) const {
        auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
        const std::size_t count = 1 + pick(4);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string rel = (pick(2) ? "docs/" : "deep/a/") + std::to_string(pick(8)) + ".txt";
            if (pick(4) == 0) {
                fs::remove(profile() / rel);
            } else {
                // Sizes across one piece of a read, with repeats so blobs are shared.
                const std::size_t size = pick(3) == 0 ? 300'000 + pick(1000) : pick(200);
                put(rel, std::string(size, static_cast<char>('a' + pick(3))));
            }
        }
    }

    // The steps; stops at the first failure, as every call fails after a cut.
    void run(Env& env, std::uint64_t seed, Reported& out) const {
        std::mt19937_64 rng(seed);
        auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
        Backups backups(root(), env);
        for (int step = 0; step < 8; ++step) {
            change(rng);
            const Tree now = profile_files();
            // As the daemon does: the index before, saved after a take.
            Index index = backups.index();
            auto taken = backups.take(Kind::profile, "", "", false, profile(), profile_skip, index);
            if (!taken) return;
            out.kept[taken->id] = now;
            if (!backups.save_index(index)) return;
            if (pick(3) == 0) {
                out.removing = true;
                // Past the blobs' hour, and a cap that drops the oldest.
                auto swept = backups.sweep(30, wall_s() + 7200, pick(2) ? std::optional<std::uint64_t>(40'000)
                                                                         : std::nullopt);
                if (!swept) return;
                std::set<std::string> left;
                for (const auto& s : backups.list()) left.insert(s.id);
                std::erase_if(out.kept, [&](const auto& e) { return !left.contains(e.first); });
                out.removing = false;
            }
            if (pick(5) == 0 && !out.kept.empty()) {
                out.removing = true;
                const std::string id = out.kept.begin()->first;
                if (!backups.drop(id)) return;
                out.kept.erase(id);
                out.removing = false;
            }
        }
    }

    void check(const Reported& reported, const std::string& where) {
        SCOPED_TRACE(where);
        const Backups backups(root());
        std::set<std::string> listed;
        for (const auto& s : backups.list()) {
            listed.insert(s.id);
            auto items = backups.items(s.id);
            ASSERT_TRUE(items) << s.id << ": " << items.error().message;
            for (const auto& item : *items) {
                if (!item.h) continue;
                ASSERT_TRUE(backups.read(*item.h)) << s.id << " names a missing or short blob for " << item.p;
            }
        }
        for (const auto& [id, tree] : reported.kept) {
            if (!listed.contains(id)) {
                ASSERT_TRUE(reported.removing) << id << " was lost";
                continue;
            }
            fs::remove_all(scratch());
            fs::create_directories(scratch());
            ASSERT_EQ(restore_all(backups, id, scratch()), "") << id;
            ASSERT_EQ(tree_of(scratch()), tree) << id << " does not restore as it was taken";
        }
        // The store goes on working.
        Index index = backups.index();
        put("docs/after.txt", "after the cut");
        auto next = backups.take(Kind::profile, "", "", false, profile(), profile_skip, index);
        ASSERT_TRUE(next) << next.error().message;
        ASSERT_TRUE(backups.save_index(index));
        auto swept = backups.sweep(30, wall_s() + 7200, std::nullopt);
        ASSERT_TRUE(swept) << swept.error().message;
        EXPECT_FALSE(fs::exists(root() / "tmp"));
        fs::remove_all(scratch());
        fs::create_directories(scratch());
        ASSERT_EQ(restore_all(backups, next->id, scratch()), "");
        ASSERT_EQ(tree_of(scratch()), profile_files());
    }

    void fresh_profile() const {
        fs::remove_all(profile());
        fs::create_directories(root());
        put("person.json", "{}");
    }
};

TEST_F(PowerCut, EveryAnsweredSnapshotSurvivesACutAtEveryCall) {
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Ids come from a clock that stands still: takes in one millisecond.
    const std::uint64_t clock_ms = wall_s() * 1000;

    std::uint64_t budget = 0;
    {
        fresh_profile();
        ClockEnv clock(clock_ms);
        FaultEnv dry(root(), seed, clock);
        Reported ignored;
        run(dry, seed, ignored);
        ASSERT_GE(ignored.kept.size(), 1u);
        budget = dry.calls();
    }
    ASSERT_GT(budget, 20u);
    for (std::uint64_t cut = 1; cut <= budget; ++cut) {
        fresh_profile();
        ClockEnv clock(clock_ms);
        FaultEnv env(root(), seed + cut, clock);
        env.cut_after(cut);
        Reported reported;
        run(env, seed, reported);
        ASSERT_TRUE(env.is_cut()) << "the workload ended before call " << cut << " of " << budget;
        env.power_cut(cut % 2 ? FaultEnv::Tails::some : FaultEnv::Tails::none);
        check(reported, "cut at call " + std::to_string(cut) + " of " + std::to_string(budget));
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace tarnwick::backup::testing::power_cut_test
