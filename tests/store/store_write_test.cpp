// Local writes, counters and merges.

#include <chrono>
#include <limits>

#include "store_test_util.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"

namespace tarnwick::store::testing::store_write_test {
namespace {

// The highest clock value there is; adding one to it would wrap to zero.
constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

// Wall clock in milliseconds since the epoch, the unit of `hlc`, so the tests can compare the two
// directly.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

using StoreWrite = StoreDir;

TEST_F(StoreWrite, KeyRule) {
    Store s = open();
    struct Case {
        const char* name;
        std::string key;
        bool ok;
    };
    // Length is counted in bytes and control characters by code point. The bytes C2 85 are the
    // control character U+0085 and are refused, while C4 85 is one ordinary letter that merely
    // contains the byte 85.
    const std::vector<Case> cases = {
        {"256 bytes", std::string(256, 'k'), true},
        {"257 bytes", std::string(257, 'k'), false},
        {"empty", "", false},
        {"tilde later", "a~b", true},
        {"tilde first", "~a", false},
        {"tab", "a\tb", false},
        {"DEL", "a\x7f", false},
        {"U+0085", "a\xc2\x85", false},
        {"U+009F", "a\xc2\x9f", false},
        {"U+00A0", "a\xc2\xa0", true},
        {"byte 0x85 inside another character", "\xc4\x85", true},
        {"emoji", "\xf0\x9f\x98\x80", true},
        {"slash and space", "a/b c", true},
        {"not UTF-8", "a\xff", false},
        {"128 two-byte characters are 256 bytes", [] {
             std::string k;
             for (int i = 0; i < 128; ++i) k += "\xc3\xa9";
             return k;
         }(), true},
    };
    for (const auto& c : cases) {
        auto r = s.put("w", c.key, "v");
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(r.error().kind, StoreError::BadKey) << c.name;
            // The counter checks its whole row key: "" becomes "/me", a good key.
            if (!c.key.empty()) {
                // The row key is the given key plus "/me", so a leading tilde, a control character
                // or too many bytes stay in it and are refused here too. Adding to the empty key
                // would succeed and upset the op count below.
                EXPECT_FALSE(s.add("w", c.key, 1)) << c.name;
            }
            EXPECT_FALSE(s.put_at("w", c.key, "v", 1, "", std::nullopt)) << c.name;
        }
    }
    // Seven of the cases are good keys, and each of them was written exactly once by `put`.
    EXPECT_EQ(s.ops().size(), 7u) << "a refused key writes nothing";
}

TEST_F(StoreWrite, BadKeyText) {
    Store s = open();
    struct Case {
        std::string key;
        std::string text;
    };
    std::string long_key;
    // 300 characters of two bytes each are 600 bytes. The message keeps the first 80 characters,
    // which are 160 bytes, so the cut counts characters although the limit counts bytes.
    for (int i = 0; i < 300; ++i) long_key += "\xc3\xa9";
    std::string first80;
    for (int i = 0; i < 80; ++i) first80 += "\xc3\xa9";
    // In the raw strings a backslash is an ordinary character: the message is expected to show a
    // tab as backslash and t, and U+0085 as an escape with its hex number.
    const std::vector<Case> cases = {
        {"a\tb\"c\\", R"(key "a\tb\"c\\" must be 1..=256 bytes without control characters, and not ephemeral)"},
        {"~push", R"(key "~push" must be 1..=256 bytes without control characters, and not ephemeral)"},
        {"x\xc2\x85", "key \"x\\u{85}\" must be 1..=256 bytes without control characters, and not ephemeral"},
        {long_key, "key \"" + first80 + "\" must be 1..=256 bytes without control characters, and not ephemeral"},
    };
    for (const auto& c : cases) {
        // A delete, to show that the key is checked even when there is no value.
        auto r = s.put("w", c.key, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_STREQ(r.error().name(), "BadKey");
    }
    auto counter = s.add("w", std::string(300, 'c'), 1);
    ASSERT_FALSE(counter);
    EXPECT_EQ(counter.error().key, std::string(80, 'c')) << "the whole row key, cut to 80 characters";
}

TEST_F(StoreWrite, ValueRule) {
    Store s = open();
    std::string four_byte;
    // 16385 characters of four bytes are 65540 bytes, just over the limit of 65536, so a check
    // that counted characters would let this value through.
    for (int i = 0; i < 16385; ++i) four_byte += "\xf0\x9f\x98\x80";
    struct Case {
        std::string value;
        bool ok;
    };
    // The empty text is a value like any other; only nullopt means a delete.
    for (const auto& c : std::vector<Case>{{std::string(65536, 'v'), true},
                                           {std::string(65537, 'v'), false},
                                           {four_byte, false},
                                           {"", true}}) {
        auto r = s.put("w", "k", c.value);
        ASSERT_EQ(r.has_value(), c.ok) << c.value.size();
        if (!c.ok) {
            EXPECT_EQ(r.error().kind, StoreError::ValueTooLarge);
            EXPECT_EQ(r.error().text(), "value exceeds 65536 bytes");
            EXPECT_FALSE(s.put_at("w", "k", c.value, 5, "", std::nullopt));
        }
    }
}

TEST_F(StoreWrite, LocalWriteFields) {
    Store s = open("dev1");
    const auto before = now_ms();
    // The signer is handed the op with its seq already given, which is why the signature can
    // contain the 1. Numbering has to come before signing.
    auto a = s.put_signed_as("owner:x", "k", "v", [](const OpRef& op) { return "sig-of-" + std::to_string(op.seq); },
                             std::optional<std::string_view>("DLG"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->seq, 1u);
    EXPECT_EQ(a->oseq, 1u);
    EXPECT_EQ(a->by, "dev1");
    EXPECT_GE(a->hlc, before);
    EXPECT_EQ(a->sig, "sig-of-1");
    EXPECT_EQ(a->dlg, "DLG");
    auto b = s.put("owner:x", "k", std::nullopt);
    ASSERT_TRUE(b);
    // Both writes may fall within one millisecond, so the wall clock alone could not keep them in
    // order.
    EXPECT_GT(b->hlc, a->hlc) << "hlc rises by at least one per write";
    EXPECT_FALSE(b->sig);
    EXPECT_EQ(s.get("k"), std::nullopt);
    EXPECT_EQ(s.ops().size(), 2u);

    // Clock 5 lies far behind the store's own. The op keeps it, but the store's clock must stay at
    // the value of `b`, or later local writes could get clocks lower than earlier ones.
    auto at = s.put_at("member:y", "p", "q", 5, "", std::nullopt);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->hlc, 5u) << "taken as given";
    EXPECT_EQ(at->sig, "") << "present even when empty";
    EXPECT_EQ(s.hlc(), b->hlc) << "the store's clock never falls";

    // Everything written reads back from the file alike.
    const std::vector<Op> in_memory(s.ops().begin(), s.ops().end());
    // The store is moved twice and then destroyed at the closing brace, before the log is opened
    // again. What is read below therefore comes from the file and not from a store still in use.
    Store moved = std::move(s);
    { Store dropped = std::move(moved); }
    Store again = open("dev1");
    ASSERT_EQ(again.ops().size(), in_memory.size());
    for (std::size_t i = 0; i < in_memory.size(); ++i) EXPECT_EQ(again.ops()[i], in_memory[i]);
}

TEST_F(StoreWrite, TextsThatAreNotUtf8AreMendedBeforeWriting) {
    {
        Store s = open();
        // FF can never occur in UTF-8, and C3 lacks its second byte here. Each becomes U+FFFD, the
        // bytes EF BF BD. Writer and value are mended this way, whereas a key that is not UTF-8 is
        // refused.
        auto r = s.put("w\xff", "k", "bad \xc3 value");
        ASSERT_TRUE(r);
        EXPECT_EQ(*r->value, "bad \xEF\xBF\xBD value");
        EXPECT_EQ(r->writer, "w\xEF\xBF\xBD");
        // A second op behind the mended one, so that reopening has to read past that line.
        ASSERT_TRUE(s.put("w", "k2", "fine"));
    }
    Store s = open();
    ASSERT_EQ(s.ops().size(), 2u) << "the log stays readable";
    EXPECT_EQ(*s.get("k")->value, "bad \xEF\xBF\xBD value");
}

TEST_F(StoreWrite, ClockFollowsMergedOpsAndSaturates) {
    Store s = open("me");
    // An hour ahead is still within what a merge accepts; the ops further down are twice
    // `k_max_clock_ahead_ms` ahead and at the very maximum.
    const std::uint64_t hour_ahead = now_ms() + 3'600'000;
    auto merged = s.merge_checked(std::vector<Op>{remote("k", "v", hour_ahead, "peer", 1)}, nullptr);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->merged, 1u);
    auto next = s.put("w", "j", "x");
    ASSERT_TRUE(next);
    // The wall clock is an hour behind the merged op, so the next local write takes the store's
    // clock plus one. Otherwise it would lose to the op it follows.
    EXPECT_EQ(next->hlc, hour_ahead + 1);
    EXPECT_EQ(s.put("w", "j", "y")->hlc, hour_ahead + 2);

    // Too far ahead: passed over, so it can neither win forever nor drag
    // the clock.
    const std::uint64_t two_days = now_ms() + 2 * k_max_clock_ahead_ms;
    merged = s.merge_checked(std::vector<Op>{remote("far", "v", two_days, "peer", 2),
                                             remote("max", "v", k_max, "peer", 3)},
                             nullptr);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->merged, 0u);
    EXPECT_EQ(s.get("far"), std::nullopt);
    EXPECT_LT(s.hlc(), two_days);

    // put_at takes any clock; the next local write saturates instead of
    // wrapping to zero.
    ASSERT_TRUE(s.put_at("w", "m", "v", k_max, "", std::nullopt));
    auto after = s.put("w", "m", "later");
    ASSERT_TRUE(after);
    // The clock is already at its maximum and stays there. Wrapped to zero, this write would be
    // older than every other op.
    EXPECT_EQ(after->hlc, k_max);
    EXPECT_EQ(s.hlc(), k_max);
}

TEST_F(StoreWrite, Counters) {
    struct Case {
        std::optional<std::string> held;  // none: no row
        bool deleted;
        std::uint64_t delta;
        std::string expected;
    };
    // A held text counts only if it is all digits, with one plus sign allowed in front, and fits
    // in 64 bits; otherwise counting starts from zero. So "+7" gives 8 but " 7" gives 1, and
    // 18446744073709551616, one above the maximum, gives just the delta of 3. A sum that would
    // overflow stops at the maximum, and a deleted row counts as none.
    const std::vector<Case> cases = {
        {"41", false, 1, "42"},
        {"abc", false, 1, "1"},
        {"-3", false, 1, "1"},
        {"", false, 1, "1"},
        {"+7", false, 1, "8"},
        {" 7", false, 1, "1"},
        {"007", false, 1, "8"},
        {"18446744073709551615", false, 1, "18446744073709551615"},
        {"18446744073709551610", false, 10, "18446744073709551615"},
        {"18446744073709551616", false, 3, "3"},
        {"5", true, 1, "1"},
        {std::nullopt, false, 4, "4"},
    };
    Store s = open("devA");
    int n = 0;
    for (const auto& c : cases) {
        // Each case has a key of its own, so no count carries over into the next.
        const std::string key = "c" + std::to_string(n++);
        // The counter's row ends in the replica's name, so devices add to separate rows and a
        // merge never sets one device's count against another's.
        const std::string row = key + "/devA";
        if (c.held) {
            ASSERT_TRUE(s.put("w", row, *c.held));
        }
        if (c.deleted) {
            ASSERT_TRUE(s.put("w", row, std::nullopt));
        }
        auto r = s.add("w", key, c.delta);
        ASSERT_TRUE(r) << key;
        EXPECT_EQ(r->key, row);
        EXPECT_EQ(*r->value, c.expected) << (c.held ? *c.held : "no row");
    }
}

TEST_F(StoreWrite, MergeFilters) {
    Store s = open("me");
    // Makes ("peer", 1) a held origin and "k" at clock 10 a winner, which the first and the last
    // two cases run into.
    ASSERT_TRUE(s.merge_checked(std::vector<Op>{remote("k", "v", 10, "peer", 1)}, nullptr));
    const std::size_t before = s.ops().size();
    struct Case {
        const char* name;
        Op op;
    };
    Op big = remote("b", std::string(65537, 'x'), 20, "peer", 9);
    // Apart from the last, each case breaks one rule and is otherwise acceptable. The first has a
    // new key and a late clock, so only its origin pair can stop it.
    const std::vector<Case> cases = {
        {"already held", remote("other", "v", 99, "peer", 1)},
        {"empty by", remote("k2", "v", 99, "", 5)},
        {"bad key", remote("~k", "v", 99, "peer", 6)},
        {"control in key", remote("a\nb", "v", 99, "peer", 7)},
        {"value too large", big},
        {"older than the winner", remote("k", "old", 5, "zzz", 8)},
        {"equal to the winner", remote("k", "v", 10, "peer", 1)},
    };
    for (const auto& c : cases) {
        // The check agrees to everything, so whatever is dropped here is dropped by the merge's
        // own rules. `refused` lists only what the check turned down and must stay empty.
        auto r = s.merge_checked(std::vector<Op>{c.op}, [](const Op&) { return true; });
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->merged, 0u) << c.name;
        EXPECT_TRUE(r->refused.empty()) << c.name;
    }
    EXPECT_EQ(s.ops().size(), before);
}

TEST_F(StoreWrite, MergeAppliesABatchInWinnerOrder) {
    Store s = open("me");
    ASSERT_TRUE(s.put("w", "k", "mine"));
    // Taken after the local write, so every op of the batch is newer than "mine" and can win.
    const std::uint64_t t = s.hlc();
    // Given out of order on purpose. Applied as they stand, "third" would win first, and "first"
    // and "second" would be dropped as older, leaving 2 merged instead of 4. Sorted by clock, each
    // wins in its turn; "first" and "other" share t + 1, and there "p" comes before "q".
    const std::vector<Op> batch = {remote("k", "third", t + 3, "p", 3), remote("k", "first", t + 1, "p", 1),
                                   remote("k", "second", t + 2, "p", 2), remote("j", "other", t + 1, "q", 1),
                                   remote("k", "second", t + 2, "p", 2)};
    auto r = s.merge_checked(batch, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->merged, 4u) << "the same op twice in one batch counts once";
    ASSERT_EQ(s.ops().size(), 5u);
    std::vector<std::string> order;
    // Starts at 1 to skip the local op "mine".
    for (std::size_t i = 1; i < s.ops().size(); ++i) {
        EXPECT_EQ(s.ops()[i].seq, i + 1) << "new local numbers";
        order.push_back(std::string(*s.ops()[i].value));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "other", "second", "third"}));
    EXPECT_EQ(*s.get("k")->value, "third");
    // Only the seq is given anew. Origin and origin number stay those of the sender, and by them
    // the second sending is recognised.
    EXPECT_EQ(s.ops()[4].oseq, 3u);
    EXPECT_EQ(s.ops()[4].by, "p");

    // Re-sending the batch changes nothing.
    auto again = s.merge_checked(batch, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->merged, 0u);
}

TEST_F(StoreWrite, OneOriginPairUnderTwoKeysIsTakenOnce) {
    Store s = open("me");
    // The keys differ, so the rule about winners would let both ops in. Only the shared origin
    // pair ("p", 1) keeps one out.
    auto r = s.merge_checked(std::vector<Op>{remote("a", "1", 5, "p", 1), remote("b", "2", 6, "p", 1)}, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->merged, 1u);
    // Each op in the log has a held pair of its own; taking both ops would leave two ops for one
    // pair.
    EXPECT_EQ(s.held_count(), s.ops().size());
}

TEST_F(StoreWrite, ReservedKeysGoToTheCheck) {
    Store s = open("me");
    const std::vector<Op> batch = {remote("member/x", "v", 5, "p", 1), remote("notes/x", "v", 5, "p", 2)};
    std::vector<std::string> asked;
    // Refuses whatever it is asked about. "notes/x" is merged all the same, which shows that the
    // check has no say over ordinary keys.
    auto r = s.merge_checked(batch, [&](const Op& op) {
        asked.push_back(op.key);
        return false;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->merged, 1u);
    ASSERT_EQ(r->refused.size(), 1u);
    EXPECT_EQ(r->refused[0].key, "member/x");
    EXPECT_EQ(asked, std::vector<std::string>{"member/x"}) << "only reserved keys are checked";
    // Were it marked as held, the same op could not be merged later, when the check might accept
    // it.
    EXPECT_FALSE(s.holds(HeldId{"p", 1})) << "a refused op is not held";

    auto count = s.merge_for(std::vector<Op>{remote("settings/a", "v", 5, "p", 3)}, "");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u) << "unsigned reserved op";
    count = s.merge_for(std::vector<Op>{remote("plain", "v", 5, "p", 4)}, "");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1u) << "unsigned op under an ordinary key";
}

TEST_F(StoreWrite, MergedSignedOpsKeepTheirOriginAndStillVerify) {
    const auto user = hail::SigningKey::generate();
    std::vector<Op> batch;
    for (std::uint64_t i = 1; i <= 3; ++i) {
        Op op = remote("member/" + std::to_string(i), "v", 100 + i, "peer", 40 + i);
        op.writer = "owner:did:dht:" + user.address();
        // A seq from the other device. It is replaced on merging, 901 becoming 2, and the
        // signature still verifies afterwards, so the signed bytes must not depend on it.
        op.seq = 900 + i;
        // Signed last, since the signature has to cover the writer set above.
        op.sig = base64url_encode(user.sign(as_bytes(op.signed_bytes("space"))));
        batch.push_back(op);
    }
    // Changed after signing, so the third signature no longer fits and only two of the three ops
    // are merged.
    batch[2].value = "tampered";
    Store s = open("me");
    // Takes seq 1, so the merged ops get 2 and 3.
    ASSERT_TRUE(s.put("w", "first", "x"));
    auto count = s.merge_for(batch, "space");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2u);
    ASSERT_EQ(s.ops().size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(s.ops()[i].seq, i + 1);
        EXPECT_EQ(s.ops()[i].by, "peer");
        EXPECT_EQ(s.ops()[i].oseq, 40 + i);
        EXPECT_EQ(s.ops()[i].sig, batch[i - 1].sig);
        EXPECT_TRUE(s.ops()[i].verify("space"));
    }
    EXPECT_EQ(s.get("member/3"), std::nullopt);
    EXPECT_EQ(*s.merge_for(batch, "other scope"), 0u);
}

TEST_F(StoreWrite, LogDeletedBehindTheStoreIsWrittenAgain) {
    Store s = open("me");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.put("w", "k" + std::to_string(i), "v"));
    // The store stays open while its file disappears, so the next write has to notice this and
    // write all ops again, not just the new one.
    fs::remove(log);
    ASSERT_TRUE(s.put("w", "new", "v"));
    // Read from disk, since the store's memory would hold the ops in either case.
    auto read = read_log(slurp(log));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*read)[i], s.ops()[i]);
}

TEST_F(StoreWrite, LogReplacedBehindTheStoreGetsWhatItLacks) {
    Store s = open("me");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.put("w", "k" + std::to_string(i), "v"));
    // Another file holding the first op (without its origin, as old logs
    // wrote it) and one op the store never saw, cut short at the end.
    Op old(s.ops()[0]);
    old.by.clear();
    old.oseq = 0;
    const std::string foreign = line(50, 1, "stranger", "v", "x", 50);
    const fs::path replacement = log.parent_path() / "replacement";
    // The last line is a torn one without an end. The write has to drop it, or the next op would
    // be appended to the fragment and the log would no longer read.
    spill(replacement, line_of(old) + foreign + "{\"seq\":9");
    // The rename puts a different file under the log's path while the store is open.
    fs::rename(replacement, log);
    ASSERT_TRUE(s.put("w", "new", "v"));
    auto read = read_log(slurp(log));
    ASSERT_TRUE(read) << read.error().text();
    std::vector<std::string> keys;
    for (const auto& op : *read) keys.push_back(op.key);
    // "k0" appears once, so it was recognised without its origin. The foreign op keeps its place,
    // and the two ops the file lacked come before the new one.
    EXPECT_EQ(keys, (std::vector<std::string>{"k0", "stranger", "k1", "k2", "new"}));
    EXPECT_EQ(s.get("stranger"), std::nullopt) << "not taken into memory";
}

TEST_F(StoreWrite, AppendsAreBroadcastInOrder) {
    Store s = open("me");
    auto rx = s.subscribe();
    ASSERT_TRUE(s.put("w", "a", "1"));
    // Clocks 1 and 2 are far behind the local write, but "b" and "c" have no winner yet, so both
    // ops are taken.
    ASSERT_TRUE(s.merge_checked(std::vector<Op>{remote("b", "2", 1, "p", 1), remote("c", "3", 2, "p", 2)}, nullptr));
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        auto got = rx.try_receive();
        ASSERT_TRUE(std::holds_alternative<Op>(got));
        const Op& op = std::get<Op>(got);
        EXPECT_EQ(op, s.ops()[static_cast<std::size_t>(i)]) << "exactly as stored";
        keys.push_back(op.key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_receive()));
}

// Ops forgotten leave the log as if they had never come: the key's earlier
// winner stands again, here and after a reopening, numbering goes on, and
// the same op merges again when it comes back.
TEST_F(StoreWrite, ForgottenOpsLeaveTheLogAsIfTheyNeverCame) {
    {
        Store s = open();
        ASSERT_TRUE(s.put("w", "k", "mine"));
        const std::uint64_t later = s.hlc() + 1'000;
        // One op that beats a local value, one delete and one op from another device, which must
        // survive the forgetting.
        ASSERT_TRUE(s.merge_checked(std::vector<Op>{remote("k", "theirs", later, "peer", 1),
                                                    remote("gone", std::nullopt, later, "peer", 2),
                                                    remote("j", "kept", later, "other", 1)},
                                    nullptr));
        ASSERT_EQ(s.get("k")->value, "theirs");
        auto forgotten = s.forget_ops([](const OpRef& op) { return op.by == "peer"; });
        ASSERT_TRUE(forgotten) << forgotten.error().text();
        EXPECT_EQ(*forgotten, 2u);
        EXPECT_EQ(s.get("k")->value, "mine");
        // `get` would give nothing for a delete as well; `winner` shows that the delete itself is
        // gone.
        EXPECT_FALSE(s.winner("gone"));
        EXPECT_FALSE(s.holds(HeldId{"peer", 1}));
        EXPECT_TRUE(s.holds(HeldId{"other", 1}));
        auto again = s.forget_ops([](const OpRef& op) { return op.by == "peer"; });
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, 0u);
        auto next = s.put("w", "n", "1");
        ASSERT_TRUE(next);
        // The merge used seqs 2 to 4. Two of those ops are gone, yet the next write gets 5 and not
        // a freed number.
        EXPECT_EQ(next->seq, 5u) << "seqs are never given twice";
    }
    Store s = open();
    EXPECT_EQ(s.ops().size(), 3u);
    EXPECT_EQ(s.get("k")->value, "mine");
    EXPECT_EQ(s.get("j")->value, "kept");
    // The same origin pair as before. It merges only because forgetting also released the pair,
    // and this held through the reopening.
    auto back = s.merge_checked(std::vector<Op>{remote("k", "theirs", s.hlc() + 1'000, "peer", 1)}, nullptr);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->merged, 1u);
    EXPECT_EQ(s.get("k")->value, "theirs");
}

}  // namespace
}  // namespace tarnwick::store::testing
