// The store on a clock the test sets, and on disks that fail: the edges of
// the clock rules exactly, and what a failed write or flush leaves behind.

#include "fault_env.hpp"
#include "store_test_util.hpp"

namespace tarnwick::store::testing::store_env_test {
namespace {

using tarnwick::testing::ClockEnv;
using tarnwick::testing::FlakyEnv;

constexpr std::uint64_t k_now = 1'800'000'000'000;

Op remote(std::string key, std::uint64_t hlc, std::uint64_t oseq) {
    return testing::remote(std::move(key), "v" + std::to_string(oseq), hlc, "peer", oseq);
}

using StoreClock = StoreDir;

TEST_F(StoreClock, MergeHorizonIsOneDayAheadExactly) {
    ClockEnv clock(k_now);
    auto s = Store::open(log, "me", clock).value();
    const auto merged = s.merge_checked(std::vector<Op>{remote("at", k_now + k_max_clock_ahead_ms, 1),
                                                        remote("past", k_now + k_max_clock_ahead_ms + 1, 2)},
                                        nullptr);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->merged, 1u);
    EXPECT_NE(s.get("at"), std::nullopt);
    EXPECT_EQ(s.get("past"), std::nullopt);
    // The clock moves on and the same op is taken.
    clock.advance(1);
    EXPECT_EQ(s.merge_checked(std::vector<Op>{remote("past", k_now + k_max_clock_ahead_ms + 1, 2)}, nullptr)->merged,
              1u);
}

TEST_F(StoreClock, LocalWritesStampTheEnvClock) {
    ClockEnv clock(k_now);
    auto s = Store::open(log, "me", clock).value();
    EXPECT_EQ(s.put("w", "a", "1")->hlc, k_now);
    EXPECT_EQ(s.put("w", "b", "1")->hlc, k_now + 1) << "the clock stood still; the store's rises";
    clock.advance(10);
    EXPECT_EQ(s.put("w", "c", "1")->hlc, k_now + 10);
    ASSERT_TRUE(s.mark_synced());
    EXPECT_EQ(s.meta().synced_at, k_now + 10);
    EXPECT_EQ(s.meta().marks.back().second, k_now) << "the checkpoint of the opening";
}

// A deletion goes at compaction once a checkpoint at least thirty days old
// covers it: one millisecond younger and it stays.
TEST_F(StoreClock, CompactionAgeEdge) {
    for (const std::uint64_t age : {k_compact_age_ms, k_compact_age_ms - 1}) {
        fs::remove_all(space / "_meta");
        ClockEnv clock(k_now);
        {
            auto s = Store::open(log, "me", clock).value();
            ASSERT_TRUE(s.put("w", "d", "x"));
            ASSERT_TRUE(s.put("w", "d", std::nullopt));
            ASSERT_TRUE(s.put("w", "k", "1"));
            ASSERT_TRUE(s.checkpoint());
        }
        clock.set(k_now + age);
        auto s = Store::open_as_is(log, meta, "me", clock).value();
        ASSERT_TRUE(s.compact());
        EXPECT_EQ(s.winner("d").has_value(), age < k_compact_age_ms) << "age " << age;
        EXPECT_NE(s.get("k"), std::nullopt);
        EXPECT_EQ(s.meta().compacted_at, k_now + age);
    }
}

using StoreFailures = StoreDir;

// A write that stops in the middle of a batch keeps the ops whose lines
// are whole, cuts the rest off the file and reports the failure; the next
// write starts on a line of its own.
TEST_F(StoreFailures, AWriteCutShortKeepsTheWholeLines) {
    ClockEnv clock(k_now);
    FlakyEnv flaky(clock);
    auto s = Store::open(log, "me", flaky).value();
    ASSERT_TRUE(s.put("w", "before", "1"));
    const std::vector<Op> batch = {remote("a", k_now, 1), remote("b", k_now, 2), remote("c", k_now, 3)};
    const std::size_t first_line = line_of(remote("a", k_now, 1)).size();
    flaky.plan.ending = "space.jsonl";
    flaky.plan.write_lands = first_line + 10;
    const auto merged = s.merge_checked(batch, nullptr);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind, StoreError::Io);
    EXPECT_NE(merged.error().text().find("planted failure"), std::string::npos);
    EXPECT_NE(s.get("a"), std::nullopt);
    EXPECT_EQ(s.get("b"), std::nullopt);
    EXPECT_TRUE(s.holds(HeldId{"peer", 1}));
    EXPECT_FALSE(s.holds(HeldId{"peer", 2}));

    flaky.plan = {};
    ASSERT_TRUE(s.put("w", "after", "2"));
    const auto again = s.merge_checked(batch, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->merged, 2u) << "the op already held is passed over";
    const std::vector<Op> in_memory(s.ops().begin(), s.ops().end());
    { Store dropped = std::move(s); }
    Store reopened = open();
    ASSERT_EQ(reopened.ops().size(), in_memory.size()) << "every line reads back:\n" << slurp(log);
    for (std::size_t i = 0; i < in_memory.size(); ++i) EXPECT_EQ(reopened.ops()[i], in_memory[i]);
}

// A failed flush is reported; the op was appended and broadcast already and
// stays in memory until the next write or merge cuts the log back to the
// last good flush, after which it is not held.
TEST_F(StoreFailures, AFailedFlushIsReported) {
    ClockEnv clock(k_now);
    FlakyEnv flaky(clock);
    auto s = Store::open(log, "me", flaky).value();
    auto rx = s.subscribe();
    flaky.plan.ending = "space.jsonl";
    flaky.plan.sync_fails = true;

    const auto put = s.put("w", "k", "v");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, StoreError::Io);
    EXPECT_NE(s.get("k"), std::nullopt);

    const auto merged = s.merge_checked(std::vector<Op>{remote("m", k_now, 1)}, nullptr);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind, StoreError::Io);
    EXPECT_NE(s.get("m"), std::nullopt);

    // Once flushes pass, the same op merges again: its failed flush left it unheld.
    flaky.plan.sync_fails = false;
    const auto again = s.merge_checked(std::vector<Op>{remote("m", k_now, 1)}, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->merged, 1u);
    EXPECT_EQ(s.get("k"), std::nullopt);
    // Nothing merged: nothing to flush, nothing to fail.
    flaky.plan.sync_fails = true;
    EXPECT_TRUE(s.merge_checked(std::vector<Op>{remote("m", k_now, 1)}, nullptr));
    const auto first = rx.try_receive();
    ASSERT_TRUE(std::holds_alternative<Op>(first));
    EXPECT_EQ(std::get<Op>(first).key, "k") << "broadcast before the flush";
}

// A compaction whose new file cannot be flushed or renamed leaves the log as
// it was and takes the half-written file away.
TEST_F(StoreFailures, FailedCompactionLeavesTheLog) {
    for (const auto* how : {"flush", "rename", "folder"}) {
        SCOPED_TRACE(how);
        fs::remove_all(space / "_meta");
        {
            Store s = open();
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.put("w", "k", std::to_string(i)));
        }
        const std::string before = slurp(log);
        FlakyEnv flaky;
        auto s = Store::open_as_is(log, meta, "me", flaky).value();
        flaky.plan.ending = std::string_view(how) == "flush" ? "space.rewriting" : "space.jsonl";
        flaky.plan.sync_fails = true;
        flaky.plan.rename_fails = std::string_view(how) == "rename";
        flaky.plan.folder_sync_fails = std::string_view(how) == "folder";
        const auto compacted = s.compact();
        ASSERT_FALSE(compacted);
        EXPECT_EQ(compacted.error().kind, StoreError::Io);
        EXPECT_FALSE(fs::exists(space / "_meta" / "space.rewriting"));
        if (std::string_view(how) != "folder") {
            EXPECT_EQ(slurp(log), before);
        }
    }
}

}  // namespace
}  // namespace tarnwick::store::testing
