// A writer killed at random moments: whatever it was told is durable must be
// there after reopening, and the store must take new writes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "store_test_util.hpp"

namespace tarnwick::store::testing {
namespace {

using StoreCrash = StoreDir;

// Runs in the child: local writes and merged batches as fast as it can,
// reporting each one on the pipe once the store says it is on disk.
[[noreturn]] void write_until_killed(const fs::path& log, int report, int round) {
    auto opened = Store::open(log, "child");
    if (!opened) ::_exit(2);
    Store s = std::move(*opened);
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

TEST_F(StoreCrash, EveryReportedWriteSurvivesSigkill) {
    std::random_device rd;
    const auto seed = rd();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<int> pause_us(200, 20000);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int round = 0;
    int torn_rounds = 0;
    std::size_t total_reported = 0;
    for (; round < 60 && std::chrono::steady_clock::now() < deadline; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            write_until_killed(log, fds[1], round);
        }
        ::close(fds[1]);
        // The kill comes at a random moment after the first durable write,
        // however slowly the disk makes it.
        std::vector<std::uint32_t> reported;
        std::uint32_t n;
        if (::read(fds[0], &n, sizeof n) == sizeof n) reported.push_back(n);
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with " << WEXITSTATUS(status);

        while (::read(fds[0], &n, sizeof n) == sizeof n) reported.push_back(n);
        ::close(fds[0]);
        total_reported += reported.size();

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
            if (i % 8 == 7) {
                for (int j = 0; j < 20; ++j)
                    ASSERT_NE(s.get(key + "/" + std::to_string(j)), nullptr) << "round " << round << " batch " << i;
            } else {
                ASSERT_NE(s.get(key), nullptr) << "round " << round << " write " << i;
            }
        }
        EXPECT_EQ(s.get("torn/" + std::to_string(round)), nullptr);
        auto after = s.put("w", "after/" + std::to_string(round), "x");
        ASSERT_TRUE(after) << after.error().text();
        EXPECT_EQ(after->seq + 1, s.next_seq);
    }
    RecordProperty("rounds", round);
    RecordProperty("rounds_ending_in_a_cut_line", torn_rounds);
    EXPECT_GE(round, 5);
    EXPECT_GT(total_reported, 0u);

    auto last = Store::open(log, "parent");
    ASSERT_TRUE(last) << last.error().text();
    for (int r = 0; r < round; ++r) EXPECT_NE(last->get("after/" + std::to_string(r)), nullptr);
    std::uint64_t previous = 0;
    for (const Op& op : last->ops) {
        EXPECT_GT(op.seq, previous) << "seq rises down the file";
        previous = op.seq;
    }
}

}  // namespace
}  // namespace tarnwick::store::testing
