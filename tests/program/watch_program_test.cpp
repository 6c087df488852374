// Two real programs keeping one space, a person's edits made on disk on
// either side with nothing asked of either program. With the sync tick
// moved a day away, only the watch of the folders can start what carries a
// change across; with the watch unavailable, the tick still finds it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "folder_snapshot.hpp"
#include "store/walk.hpp"
#include "two_daemons.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::testing::watch_program_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class WatchProgram : public TwoDaemons {
protected:
    // Both programs with the tick at `tick` seconds, A with `more` too.
    void paired(const std::string& tick, const Environment& more = {}) {
        for (Side* side : {&a, &b}) side->more["TARNWICK1_TEST_TICK_SECS"] = tick;
        for (const auto& [name, value] : more) a.more[name] = value;
        ASSERT_NO_FATAL_FAILURE(pair_and_open());
        owned = owned_folder();
        peer::run_on(client.io);
    }

    // Waits until both folders hold the same files and `wanted` holds of
    // them; whether they came. The wait is bounded by the patience for a
    // slow machine, far less than the day the tick is moved to.
    bool level(const std::function<bool(const Snapshot&)>& wanted, Snapshot& last) {
        const auto until = Clock::now() + k_patience;
        while (Clock::now() < until) {
            try {
                last = snapshot(owned);
                if (last == snapshot(copy) && wanted(last)) return true;
            } catch (const fs::filesystem_error&) {
                // A temporary of the program went while the folder was read.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string apart(const Snapshot& seen) const {
        return "A: " + json(seen).dump() + "\nB: " + json(snapshot(copy)).dump() + logs();
    }

    fs::path owned;  // A's folder of the space
};

TEST_F(WatchProgram, EditsOnDiskOnEitherSideReachTheOtherWithNoTick) {
    ASSERT_NO_FATAL_FAILURE(paired("86400"));
    Snapshot seen;

    // A file written on A, then one on B.
    write(owned / "from a.txt", "written on A");
    ASSERT_TRUE(level([](const Snapshot& s) { return s.contains("from a.txt"); }, seen)) << apart(seen);
    write(copy / "notes" / "from b.txt", "written on B");
    ASSERT_TRUE(level([](const Snapshot& s) { return s.contains("notes/from b.txt"); }, seen)) << apart(seen);
    EXPECT_EQ(seen, (Snapshot{{"from a.txt", hash_of("written on A")}, {"notes/from b.txt", hash_of("written on B")}}));

    // Renamed on A.
    fs::rename(owned / "from a.txt", owned / "renamed.txt");
    ASSERT_TRUE(level([](const Snapshot& s) { return s.contains("renamed.txt") && !s.contains("from a.txt"); }, seen))
        << apart(seen);

    // A folder of 1,000 files made elsewhere and moved into B's copy in one
    // rename: no file of it was written inside a watched folder.
    const fs::path outside = temp() / "outside" / "batch";
    for (int i = 0; i < 1000; ++i) write(outside / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
    fs::rename(outside, copy / "batch");
    const auto all_in = [](const Snapshot& s) {
        for (int i = 0; i < 1000; ++i)
            if (!s.contains("batch/f" + std::to_string(i) + ".txt")) return false;
        return true;
    };
    ASSERT_TRUE(level(all_in, seen)) << seen.size() << " files on A" << logs();
    EXPECT_EQ(seen["batch/f999.txt"], hash_of("file 999"));

    // Deleted on A, and the folder moved away on B.
    fs::remove(owned / "notes" / "from b.txt");
    ASSERT_TRUE(level([](const Snapshot& s) { return !s.contains("notes/from b.txt"); }, seen)) << apart(seen);
    fs::rename(copy / "batch", temp() / "outside" / "back");
    ASSERT_TRUE(level([](const Snapshot& s) { return s.size() == 1 && s.contains("renamed.txt"); }, seen))
        << apart(seen);

    for (const Side* side : {&a, &b})
        EXPECT_EQ(side->running->err().find("max_user_watches"), std::string::npos) << side->running->err();
}

TEST_F(WatchProgram, WithTheWatchUnavailableTheTickStillFindsAChangeAndItIsSaidOnce) {
    // No watch can be set on A; the tick runs every few seconds.
    ASSERT_NO_FATAL_FAILURE(paired("3", {{"TARNWICK1_TEST_WATCHES", "0"}}));
    Snapshot seen;
    write(owned / "unwatched.txt", "found by the tick");
    ASSERT_TRUE(level([](const Snapshot& s) { return s.contains("unwatched.txt"); }, seen)) << apart(seen);
    EXPECT_EQ(seen["unwatched.txt"], hash_of("found by the tick"));

    // A second change after more ticks: the space's line stays one line.
    write(owned / "unwatched.txt", "found again");
    ASSERT_TRUE(level([](const Snapshot& s) { return s.contains("unwatched.txt") &&
                                                    s.at("unwatched.txt") == hash_of("found again"); },
                      seen))
        << apart(seen);
    const std::string said = a.running->err();
    const std::string line = "watch " + address + ": ";
    const auto first = said.find(line);
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;
    const auto end = said.find('\n', first);
    EXPECT_NE(said.substr(first, end - first).find("/proc/sys/fs/inotify/max_user_watches"), std::string::npos)
        << said;
    EXPECT_EQ(b.running->err().find("max_user_watches"), std::string::npos) << b.running->err();
}

}  // namespace
}  // namespace tarnwick::testing::watch_program_test
