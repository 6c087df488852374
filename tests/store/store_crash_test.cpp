// A writer killed at random moments: whatever it was told is durable must be
// there after reopening, and the store must take new writes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>

#include "store_test_util.hpp"

namespace tarnwick::store::testing::store_crash_test {
namespace {

using StoreCrash = StoreDir;

// Said on the pipe once the store is open, before any write.
constexpr std::uint32_t k_open = 0xFFFFFFFF;

// Runs in the child: local writes and merged batches as fast as it can,
// reporting each one on the pipe once the store says it is on disk.
[[noreturn]] void write_until_killed(const fs::path& log, int report, int round) {
    auto opened = Store::open(log, "child");
    if (!opened) ::_exit(2);
    Store s = std::move(*opened);
    if (::write(report, &k_open, sizeof k_open) != sizeof k_open) ::_exit(4);
    for (std::uint32_t i = 0;; ++i) {
        const std::string key = "r" + std::to_string(round) + "/" + std::to_string(i);
        bool ok;
        if (i % 8 == 7) {
            std::vector<Op> batch;
            for (std::uint64_t j = 0; j < 20; ++j) {
                Op op;
                op.seq = j;
                op.hlc = 1000 + j;
                op.writer = "member:x";
                op.key = key + "/" + std::to_string(j);
                op.value = "merged";
                op.by = "peer-" + key;
                op.oseq = j + 1;
                batch.push_back(std::move(op));
            }
            auto r = s.merge_checked(batch, nullptr);
            ok = r && r->merged == 20;
        } else {
            ok = s.put("w", key, std::string(100 + i % 300, 'v')).has_value();
        }
        if (!ok) ::_exit(3);
        if (::write(report, &i, sizeof i) != sizeof i) ::_exit(4);
    }
}

bool read_one(int fd, std::uint32_t& n) { return ::read(fd, &n, sizeof n) == sizeof n; }

// Rounds to run: a few in the test run, many more by hand with
// TARNWICK_KILL_ROUNDS=1000.
int rounds_wanted() {
    const char* asked = std::getenv("TARNWICK_KILL_ROUNDS");
    return asked ? std::max(1, std::atoi(asked)) : 40;
}

TEST_F(StoreCrash, EveryReportedWriteSurvivesSigkill) {
    const auto seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The kill comes after the child has reported this many writes, while
    // it goes on writing: wherever in its work the signal lands.
    std::uniform_int_distribution<int> reports_before_kill(1, 40);

    const int rounds = rounds_wanted();
    int torn_rounds = 0;
    std::size_t checked = 0;
    std::size_t lost = 0;
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            write_until_killed(log, fds[1], round);
        }
        ::close(fds[1]);
        std::uint32_t n = 0;
        const bool opened = read_one(fds[0], n) && n == k_open;
        std::vector<std::uint32_t> reported;
        for (int wanted = reports_before_kill(rng); opened && static_cast<int>(reported.size()) < wanted;) {
            if (!read_one(fds[0], n)) break;
            reported.push_back(n);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(opened) << "round " << round << ": the child never opened its store";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with " << WEXITSTATUS(status);
        while (read_one(fds[0], n)) reported.push_back(n);
        ::close(fds[0]);
        ASSERT_FALSE(reported.empty()) << "round " << round << ": the child reported no write";

        // A kill never splits one write to a file, but a power cut can:
        // on alternate rounds leave the start of a line behind, with or
        // without its line feed.
        if (round % 2 == 1) {
            const std::string whole = line(1, 1, "torn/" + std::to_string(round), std::string(200, 't'));
            std::uniform_int_distribution<std::size_t> cut(1, whole.size() - 2);
            std::ofstream(log, std::ios::app | std::ios::binary)
                << whole.substr(0, cut(rng)) << (round % 4 == 1 ? "\n" : "");
            ++torn_rounds;
        }

        auto reopened = Store::open(log, "parent");
        ASSERT_TRUE(reopened) << "round " << round << ": " << reopened.error().text();
        Store& s = *reopened;
        for (std::uint32_t i : reported) {
            const std::string key = "r" + std::to_string(round) + "/" + std::to_string(i);
            const int ops = i % 8 == 7 ? 20 : 1;
            for (int j = 0; j < ops; ++j) {
                ++checked;
                if (!s.get(ops == 1 ? key : key + "/" + std::to_string(j))) ++lost;
            }
        }
        EXPECT_EQ(s.get("torn/" + std::to_string(round)), std::nullopt);
        auto after = s.put("w", "after/" + std::to_string(round), "x");
        ASSERT_TRUE(after) << after.error().text();
        EXPECT_EQ(after->seq + 1, s.next_seq());
    }
    std::cout << "kills: " << rounds << " rounds (" << torn_rounds << " ending in a cut line), " << checked
              << " reported ops checked, " << lost << " lost\n";
    RecordProperty("rounds", rounds);
    RecordProperty("ops_checked", static_cast<int>(checked));
    RecordProperty("ops_lost", static_cast<int>(lost));
    EXPECT_EQ(lost, 0u);

    auto last = Store::open(log, "parent");
    ASSERT_TRUE(last) << last.error().text();
    for (int r = 0; r < rounds; ++r) EXPECT_NE(last->get("after/" + std::to_string(r)), std::nullopt);
    std::uint64_t previous = 0;
    for (const OpRef op : last->ops()) {
        EXPECT_GT(op.seq, previous) << "seq rises down the file";
        previous = op.seq;
    }
}

}  // namespace
}  // namespace tarnwick::store::testing::store_crash_test
