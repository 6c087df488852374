// Several local writes appended and flushed at once: what lands, what is
// flushed, and what a failure or a power cut leaves behind.

#include "fault_env.hpp"
#include "store_test_util.hpp"

namespace tarnwick::store::testing::store_batch_test {
namespace {

using tarnwick::testing::ClockEnv;
using tarnwick::testing::FaultEnv;
using tarnwick::testing::FlakyEnv;

constexpr std::uint64_t k_now = 1'800'000'000'000;

std::vector<LocalRow> rows_of(std::initializer_list<const char*> keys) {
    std::vector<LocalRow> out;
    for (const char* key : keys) out.push_back(LocalRow{"owner:me", key, std::string("v-") + key});
    return out;
}

using StoreBatch = StoreDir;

TEST_F(StoreBatch, RowsLandInOrderWithRisingSeqsAndClocks) {
    ClockEnv clock(k_now);
    auto s = Store::open(log, "me", clock).value();
    ASSERT_TRUE(s.put("w", "first", "1"));
    auto rx = s.subscribe();
    std::vector<LocalRow> rows = rows_of({"a", "b", "c"});
    rows[1].value.reset();  // a deletion rides in the same batch
    const LocalBatch done = s.put_many(rows);
    ASSERT_FALSE(done.error) << done.error->text();
    EXPECT_TRUE(done.flushed);
    ASSERT_EQ(done.written.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Op& op = done.written[i];
        EXPECT_EQ(op.key, rows[i].key);
        EXPECT_EQ(op.value, rows[i].value);
        EXPECT_EQ(op.by, "me");
        EXPECT_EQ(op.writer, "owner:me");
        EXPECT_EQ(op.seq, 2 + i);
        EXPECT_EQ(op.oseq, op.seq);
        EXPECT_EQ(op.hlc, k_now + 1 + i) << "the clock stood still; each row still gets its own instant";
        const auto got = rx.try_receive();
        ASSERT_TRUE(std::holds_alternative<Op>(got));
        EXPECT_EQ(std::get<Op>(got), op) << "broadcast in order";
    }
    EXPECT_EQ(s.get("b"), std::nullopt);
    ASSERT_TRUE(s.winner("b"));
    EXPECT_EQ(s.winner("b")->value, std::nullopt);
    EXPECT_EQ(s.put("w", "after", "x")->seq, 5u);

    const std::vector<Op> in_memory(s.ops().begin(), s.ops().end());
    { Store dropped = std::move(s); }
    Store reopened = open();
    ASSERT_EQ(reopened.ops().size(), in_memory.size());
    for (std::size_t i = 0; i < in_memory.size(); ++i) EXPECT_EQ(reopened.ops()[i], in_memory[i]);
}

// A key or value the store refuses refuses the whole batch, wherever it
// stands in it, before any line is written.
TEST_F(StoreBatch, ARefusedRowRefusesTheBatch) {
    struct Case {
        const char* name;
        LocalRow bad;
        StoreError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"empty key", {"w", "", "v"}, StoreError::BadKey},
        {"reserved start", {"w", "~x", "v"}, StoreError::BadKey},
        {"control character", {"w", "a\x01", "v"}, StoreError::BadKey},
        {"value too large", {"w", "big", std::string(k_max_value_bytes + 1, 'x')}, StoreError::ValueTooLarge},
    };
    for (const auto& c : cases) {
        for (std::size_t at : {0u, 1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
            fs::remove_all(space / "_meta");
            auto s = open();
            std::vector<LocalRow> rows = rows_of({"a", "b"});
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), c.bad);
            const LocalBatch done = s.put_many(rows);
            ASSERT_TRUE(done.error);
            EXPECT_EQ(done.error->kind, c.kind);
            EXPECT_TRUE(done.written.empty());
            EXPECT_EQ(s.ops().size(), 0u);
            EXPECT_EQ(s.next_seq(), 1u);
        }
    }
}

// A write cut short keeps the rows whose lines landed whole, says which,
// and flushes them; the cut line is gone and the log takes new writes.
TEST_F(StoreBatch, AWriteCutShortSaysWhatLanded) {
    for (std::size_t whole : {0u, 1u, 2u}) {
        SCOPED_TRACE("whole lines: " + std::to_string(whole));
        fs::remove_all(space / "_meta");
        ClockEnv clock(k_now);
        FlakyEnv flaky(clock);
        auto s = Store::open(log, "me", flaky).value();
        ASSERT_TRUE(s.put_signed_as("owner:me", "z", "v-z", Signer{}, std::nullopt));
        // The batch's lines are as long as this one: the same writer, key
        // and value lengths, and widths of seq and clock.
        const std::size_t line_bytes = line_of(Op(*s.get("z"))).size();
        const std::vector<LocalRow> rows = rows_of({"a", "b", "c"});
        flaky.plan.ending = "space.jsonl";
        flaky.plan.write_lands = whole * line_bytes + 7;
        const LocalBatch done = s.put_many(rows);
        ASSERT_TRUE(done.error);
        EXPECT_EQ(done.error->kind, StoreError::Io);
        ASSERT_EQ(done.written.size(), whole);
        for (std::size_t i = 0; i < whole; ++i) EXPECT_EQ(done.written[i].key, rows[i].key);
        EXPECT_EQ(done.flushed, whole > 0);
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(s.get(rows[i].key).has_value(), i < whole);

        flaky.plan = {};
        ASSERT_TRUE(s.put("w", "after", "2"));
        const std::vector<Op> in_memory(s.ops().begin(), s.ops().end());
        { Store dropped = std::move(s); }
        Store reopened = open();
        ASSERT_EQ(reopened.ops().size(), in_memory.size()) << slurp(log);
        for (std::size_t i = 0; i < in_memory.size(); ++i) EXPECT_EQ(reopened.ops()[i], in_memory[i]);
    }
}

// A failed flush is said: the rows are in the log and in memory, as after a
// single write whose flush failed, but not known to be on disk.
TEST_F(StoreBatch, AFailedFlushIsSaid) {
    ClockEnv clock(k_now);
    FlakyEnv flaky(clock);
    auto s = Store::open(log, "me", flaky).value();
    flaky.plan.ending = "space.jsonl";
    flaky.plan.sync_fails = true;
    const LocalBatch done = s.put_many(rows_of({"a", "b"}));
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->kind, StoreError::Io);
    EXPECT_FALSE(done.flushed);
    EXPECT_EQ(done.written.size(), 2u);
    EXPECT_NE(s.get("b"), std::nullopt);
}

// After a power cut every batch reported flushed is there whole; of a batch
// cut anywhere on its way nothing half written shows, and any row that
// survives is one of that batch's, in order.
TEST_F(StoreBatch, APowerCutKeepsEveryFlushedBatch) {
    for (std::uint64_t cut = 1; cut <= 3; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " calls");
        fs::remove_all(space / "_meta");
        FaultEnv faults(dir, cut);
        std::vector<Op> reported;
        {
            auto s = Store::open(log, "me", faults).value();
            const LocalBatch first = s.put_many(rows_of({"a", "b", "c"}));
            ASSERT_FALSE(first.error);
            ASSERT_TRUE(first.flushed);
            reported = first.written;
            faults.cut_after(cut);
            const LocalBatch second = s.put_many(rows_of({"d", "e", "f"}));
            EXPECT_TRUE(second.error || !faults.is_cut());
        }
        faults.power_cut(FaultEnv::Tails::some);
        Store reopened = open();
        ASSERT_GE(reopened.ops().size(), reported.size()) << slurp(log);
        for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_EQ(reopened.ops()[i], reported[i]);
        const std::vector<std::string> rest = {"d", "e", "f"};
        for (std::size_t i = reported.size(); i < reopened.ops().size(); ++i)
            EXPECT_EQ(std::string(reopened.ops()[i].key), rest[i - reported.size()]);
        ASSERT_TRUE(reopened.put("w", "after", "1"));
    }
}

}  // namespace
}  // namespace tarnwick::store::testing
