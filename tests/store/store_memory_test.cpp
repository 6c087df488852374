// A store's memory under use: writes, merges of every size, compactions and
// reads interleaved on one store, checked against a plain model after every
// step and after reopening (run under the sanitizers, this is where a view
// into memory that moved would show); and the end of the sequence numbers.

#include <limits>
#include <map>
#include <random>

#include "fault_env.hpp"
#include "store_test_util.hpp"

namespace tarnwick::store::testing::store_memory_test {
namespace {

using tarnwick::testing::ClockEnv;

constexpr std::uint64_t k_now = 1'800'000'000'000;
constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

using StoreMemory = StoreDir;

// The winner of each key by the rule alone, and what the store must show.
class Model {
public:
    void take(const Op& op) {
        auto [it, inserted] = winners_.try_emplace(op.key, op);
        if (!inserted && wins_over(op, it->second)) it->second = op;
    }
    void check(const Store& s, const std::string& when) const {
        SCOPED_TRACE(when);
        ASSERT_EQ(s.key_count(), winners_.size());
        for (const auto& [key, op] : winners_) {
            const auto held = s.winner(key);
            ASSERT_TRUE(held) << key;
            EXPECT_EQ(*held, op.ref()) << key;
        }
        std::vector<std::string> listed;
        for (const OpRef& op : s.list("")) listed.emplace_back(op.key);
        std::vector<std::string> expected;
        for (const auto& [key, op] : winners_)
            if (op.value) expected.push_back(key);
        EXPECT_EQ(listed, expected) << "listed in key order";
    }

private:
    std::map<std::string, Op> winners_;
};

TEST_F(StoreMemory, InterleavedWritesMergesCompactionsAndReads) {
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    ClockEnv clock(k_now);
    Model model;
    std::uint64_t peer_oseq = 1;
    {
        auto s = Store::open(log, "me", clock).value();
        for (int step = 0; step < 300; ++step) {
            const std::string key = "k" + std::to_string(pick(400));
            switch (pick(4)) {
                case 0: {
                    // A view taken before a write must not be used after it:
                    // copy what a caller keeps.
                    const auto before = s.get(key);
                    const std::optional<Op> kept = before ? std::optional<Op>(Op(*before)) : std::nullopt;
                    auto w = pick(5) == 0 ? s.put("w", key, std::nullopt) : s.put("w", key, std::string(pick(90), 'v'));
                    ASSERT_TRUE(w);
                    model.take(*w);
                    if (kept) {
                        EXPECT_EQ(kept->key, key);
                    }
                    break;
                }
                case 1: {
                    // Batches of one to a few thousand ops: small ones go into
                    // the index one by one, large ones in one sorted pass.
                    std::vector<Op> batch;
                    const std::uint64_t size = pick(3) == 0 ? 500 + pick(3000) : 1 + pick(40);
                    for (std::uint64_t i = 0; i < size; ++i) {
                        Op op;
                        op.hlc = k_now + pick(2000);
                        op.writer = "member:peer";
                        op.key = "k" + std::to_string(pick(5000));
                        if (pick(6) != 0) op.value = std::string(pick(60), 'm');
                        op.by = pick(2) ? "peer-a" : "peer-b";
                        op.oseq = peer_oseq++;
                        batch.push_back(std::move(op));
                    }
                    const std::size_t before = s.ops().size();
                    ASSERT_TRUE(s.merge_checked(batch, nullptr));
                    for (std::size_t i = before; i < s.ops().size(); ++i) model.take(Op(s.ops()[i]));
                    break;
                }
                case 2:
                    ASSERT_TRUE(s.compact());
                    break;
                default: {
                    const auto all = s.latest("k1");
                    for (const OpRef& op : all) EXPECT_TRUE(op.key.starts_with("k1"));
                }
            }
            if (step % 25 == 0) model.check(s, "step " + std::to_string(step));
            if (HasFatalFailure()) return;
        }
        model.check(s, "at the end");
    }
    auto again = Store::open(log, "me", clock).value();
    model.check(again, "reopened");
}

// Seqs stop at the top: the store refuses a write that would need a seq
// beyond, and a log or meta file already there, rather than hand the last
// one out twice.
TEST_F(StoreMemory, AnOpenedLargeLogIndexesEveryKeyInKeyOrder) {
    // Enough lines that the index is sorted by their keys' first 16 bytes:
    // short keys, keys that share those 16 bytes and differ after them or
    // in length, keys written many times and deleted, all in random order.
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    const std::string shared = "rows/shared/16by";  // 16 bytes
    Model model;
    std::string text;
    for (std::uint64_t seq = 1; seq <= 12'000; ++seq) {
        const std::string n = std::to_string(pick(2'500));
        std::string key;
        switch (pick(4)) {
            case 0: key = "k" + n; break;
            case 1: key = shared + "/" + n; break;
            case 2: key = shared.substr(0, 15 - std::min<std::size_t>(n.size(), 4)) + n; break;
            default: key = pick(2) == 0 ? shared : shared + n.substr(0, 1); break;
        }
        Op o = op(key).hlc(pick(40)).by(pick(2) == 0 ? "a" : "b", seq);
        o.seq = seq;
        if (pick(8) != 0) o.value = "v" + std::to_string(seq);
        model.take(o);
        text += line_of(o);
    }
    fs::create_directories(log.parent_path());
    spill(log, text);
    model.check(open(), "opened");
}

TEST_F(StoreMemory, TheLastSequenceNumberIsNeverGivenTwice) {
    { Store s = open(); }
    Meta at_the_end = Meta::from_text(slurp(meta)).value();
    at_the_end.next_seq = k_max - 1;
    spill(meta, at_the_end.to_text());
    auto s = Store::open(log, "me").value();
    auto last = s.put("w", "a", "1");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->seq, k_max - 1);
    for (const auto& refused : {s.put("w", "b", "2"), s.put_at("w", "c", "3", 5, "", std::nullopt)}) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().io.kind, ErrorKind::too_large);
        EXPECT_EQ(refused.error().text(), "the op log " + log.string() + " has used every sequence number");
    }
    Op from_peer;
    from_peer.hlc = 1;
    from_peer.writer = "w";
    from_peer.key = "p";
    from_peer.value = "x";
    from_peer.by = "peer";
    from_peer.oseq = 1;
    const auto merged = s.merge_checked(std::vector<Op>{from_peer}, nullptr);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().io.kind, ErrorKind::too_large);
    EXPECT_EQ(s.get("p"), std::nullopt);
    { Store closed = std::move(s); }

    const auto reopened = Store::open(log, "me");
    ASSERT_FALSE(reopened) << "a log at the limit";
    EXPECT_EQ(reopened.error().io.kind, ErrorKind::too_large);

    // A line of another device's numbering at the top refuses the opening too.
    fs::remove_all(log.parent_path());
    fs::create_directories(log.parent_path());
    spill(log, line(k_max, 1, "k", "v", "me", 1));
    EXPECT_FALSE(Store::open(log, "me"));
}

}  // namespace
}  // namespace tarnwick::store::testing
