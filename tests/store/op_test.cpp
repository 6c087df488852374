/*
 * Checks one op through its whole life: written as a JSON line, read back, ordered against rivals
 * and verified by signature. Two readers, fast and portable, must give the same op or the same
 * error for a line, so many cases run through both. Members the op does not know are carried along
 * as text. A signature covers the scope, writer, key, time and value; it may come from the
 * writer's own key or from a device the writer delegated to.
 */
#include "store/op.hpp"

#include <gtest/gtest.h>

#include "op_builder.hpp"
#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"

namespace tarnwick::store::op_test {
namespace {

// The base op for the cases below: no sig, no dlg and no extras, so a test adds just what it is
// about. The value is itself JSON text but is held as a plain string, which is why its quotes
// appear escaped in the written line.
Op sample() {
    Op o = tarnwick::testing::op("notes/1").value("{\"t\":1}").hlc(1700000000123).writer("member:did:dht:abc").by("dev", 3);
    o.seq = 7;
    return o;
}

TEST(OpJson, WrittenForm) {
    struct Case {
        const char* name;
        Op op;
        std::string text;
    };
    Op deletion = sample();
    deletion.value.reset();
    // An empty sig or dlg is not the same as an absent one: empty is written as "", absent leaves
    // the member out. Reading must keep the two apart, or the round trip below would fail.
    Op empty_sig = sample();
    empty_sig.sig = "";
    empty_sig.dlg = "";
    Op extras = sample();
    extras.sig = "S";
    // Set out of order on purpose. Output follows byte order, so "Beta" comes first: 'B' is 0x42,
    // 'a' is 0x61 and 'z' is 0x7a.
    extras.set_extra("zeta", R"([1,"x"])");
    extras.set_extra("alpha", R"({"b":2})");
    extras.set_extra("Beta", "2.5");
    Op escapes = sample();
    escapes.key = "a\"b\\c\td\x01\x7f/\xc3\xa9";
    escapes.value = "line\nnext\r\b\f";
    const std::vector<Case> cases = {
        {"plain", sample(),
         R"({"seq":7,"hlc":1700000000123,"writer":"member:did:dht:abc","key":"notes/1","value":"{\"t\":1}","by":"dev","oseq":3})"},
        {"deletion", deletion,
         R"({"seq":7,"hlc":1700000000123,"writer":"member:did:dht:abc","key":"notes/1","value":null,"by":"dev","oseq":3})"},
        {"empty sig and dlg", empty_sig,
         R"({"seq":7,"hlc":1700000000123,"writer":"member:did:dht:abc","key":"notes/1","value":"{\"t\":1}","by":"dev","oseq":3,"sig":"","dlg":""})"},
        {"extras in byte order after sig", extras,
         R"({"seq":7,"hlc":1700000000123,"writer":"member:did:dht:abc","key":"notes/1","value":"{\"t\":1}","by":"dev","oseq":3,"sig":"S","Beta":2.5,"alpha":{"b":2},"zeta":[1,"x"]})"},
        {"escapes", escapes,
         "{\"seq\":7,\"hlc\":1700000000123,\"writer\":\"member:did:dht:abc\",\"key\":\"a\\\"b\\\\c\\td\\u0001\x7f/\xc3\xa9\","
         "\"value\":\"line\\nnext\\r\\b\\f\",\"by\":\"dev\",\"oseq\":3}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.op.to_json_text(), c.text) << c.name;
        // The written text must also read back to an equal op, so a change to the writer needs the
        // matching change in the reader.
        auto back = read_op(c.text);
        ASSERT_TRUE(back) << c.name << ": " << back.error().message;
        EXPECT_EQ(*back, c.op) << c.name;
    }
}

TEST(OpJson, ReadRules) {
    // The error texts are part of what is checked. When several fields are missing, one is named:
    // a line without seq and key reports seq. A null is fine for value but refused for writer and
    // by, and a known field given twice is refused even when both values are equal.
    struct Case {
        std::string line;
        std::string error;  // empty: reads
    };
    const std::vector<Case> cases = {
        {R"({"seq":1,"hlc":2,"writer":"w","key":"k"})", ""},
        {R"({"seq":1,"hlc":2,"writer":"w"})", "missing field `key`"},
        {R"({"hlc":2,"writer":"w"})", "missing field `seq`"},
        {R"({"seq":1,"writer":"w","key":"k"})", "missing field `hlc`"},
        {R"({"seq":1,"hlc":2,"writer":"w","key":"k","value":5})", "invalid type: integer, expected a string or null"},
        {R"({"seq":1,"hlc":2,"writer":"w","key":"k","value":{}})", "invalid type: map, expected a string or null"},
        {R"({"seq":1,"hlc":2,"writer":"w","key":"k","value":"a","value":"b"})", "duplicate field `value`"},
        {R"({"seq":1,"seq":1,"hlc":2,"writer":"w","key":"k"})", "duplicate field `seq`"},
        {R"({"seq":-1,"hlc":2,"writer":"w","key":"k"})", "invalid type: negative integer, expected u64"},
        {R"({"seq":1.0,"hlc":2,"writer":"w","key":"k"})", "invalid type: floating point, expected u64"},
        {R"({"seq":"1","hlc":2,"writer":"w","key":"k"})", "invalid type: string, expected u64"},
        {R"({"seq":1,"hlc":2,"writer":null,"key":"k"})", "invalid type: null, expected a string"},
        {R"({"seq":1,"hlc":2,"writer":"w","key":"k","by":null})", "invalid type: null, expected a string"},
        {R"([1,2])", "invalid type: sequence, expected struct Op"},
        {R"("op")", "invalid type: string, expected struct Op"},
        {R"({"seq":1,"hlc":2,"writer":"w","key":"k")", "invalid JSON"},
        {"   ", "invalid JSON"},
        {"{\"seq\":1,\"hlc\":2,\"writer\":\"w\",\"key\":\"\xff\"}", "invalid JSON"},
        {"  {\"seq\":1,\"hlc\":2,\"writer\":\"w\",\"key\":\"k\"} \r", ""},
        {R"({"seq":18446744073709551615,"hlc":2,"writer":"w","key":"k","oseq":0})", ""},
    };
    for (const auto& c : cases) {
        // Both readers face the same expected message, so neither can drift in wording from the
        // other.
        for (OpReader reader : {OpReader::fast, OpReader::portable}) {
            auto op = read_op_with(reader, c.line);
            const char* which = reader == OpReader::fast ? "fast" : "portable";
            if (c.error.empty()) {
                EXPECT_TRUE(op) << which << " " << c.line << ": " << (op ? "" : op.error().message);
            } else {
                // Stops the test here if the line was read after all, as there would be no error
                // to look at below.
                ASSERT_FALSE(op) << which << " " << c.line;
                EXPECT_EQ(op.error().message, c.error) << which << " " << c.line;
            }
        }
    }
}

TEST(OpJson, MinimalLineIsADeletionWithEmptyOrigin) {
    // A missing value and an explicit null mean the same thing, a deletion; a null sig or dlg
    // likewise reads as absent.
    for (const char* line : {R"({"seq":4,"hlc":9,"writer":"w","key":"k"})",
                             R"({"seq":4,"hlc":9,"writer":"w","key":"k","value":null,"sig":null,"dlg":null})"}) {
        auto op = read_op(line);
        ASSERT_TRUE(op);
        EXPECT_EQ(op->seq, 4u);
        EXPECT_EQ(op->hlc, 9u);
        EXPECT_FALSE(op->value);
        EXPECT_FALSE(op->sig);
        EXPECT_FALSE(op->dlg);
        EXPECT_EQ(op->by, "");
        EXPECT_EQ(op->oseq, 0u);
    }
}

TEST(OpJson, UnknownMembersKeptLastValueAndWrittenSorted) {
    const std::string line =
        R"({"z":1,"seq":1,"hlc":2,"writer":"w","key":"k","a":{"n":[1,-2,3.5,true,null]},"z":"last","sig":"s"})";
    for (OpReader reader : {OpReader::fast, OpReader::portable}) {
        auto op = read_op_with(reader, line);
        ASSERT_TRUE(op);
        // "z" occurs twice in the line but counts once, with its last value. Known fields differ
        // here: repeating one of them is an error.
        ASSERT_EQ(extra_members(op->extra).size(), 2u);
        EXPECT_EQ(op->extra_member("z"), R"("last")");
        EXPECT_EQ(op->to_json_text(),
                  R"({"seq":1,"hlc":2,"writer":"w","key":"k","value":null,"by":"","oseq":0,"sig":"s","a":{"n":[1,-2,3.5,true,null]},"z":"last"})");
    }
}

// Members the op does not name travel as their JSON text came: numbers
// beyond 64 bits, -0 and spelled-out exponents are not rewritten.
TEST(OpJson, UnknownMembersKeepTheirText) {
    const std::string line =
        R"({"seq":1,"hlc":2,"writer":"w","key":"k","big":123456789012345678901234567890,"neg":-0,"e":1E+2,"s":"\u00e9"})";
    for (OpReader reader : {OpReader::fast, OpReader::portable}) {
        auto op = read_op_with(reader, line);
        ASSERT_TRUE(op) << op.error().message;
        EXPECT_EQ(op->to_json_text(),
                  R"({"seq":1,"hlc":2,"writer":"w","key":"k","value":null,"by":"","oseq":0,"big":123456789012345678901234567890,"e":1E+2,"neg":-0,"s":"\u00e9"})");
    }
    // The list reader must keep the text of extras too, so the second element is asked for its
    // 30-digit number.
    const auto list = read_op_list("[" + line + "," + line + "]");
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[1].extra_member("big"), "123456789012345678901234567890");
}

// The two readers must agree on every line, good or bad.
TEST(OpJson, ReadersAgree) {
    // No outcome is written down for these lines; the test only demands that both readers do the
    // same, down to the text written back or the error returned.
    const std::vector<std::string> lines = {
        R"({"seq":1,"hlc":2,"writer":"w","key":"k","value":"v","by":"b","oseq":3,"sig":"s","dlg":"d"})",
        R"({"seq":1,"hlc":2,"writer":"w","key":"k","x":{"y":{"y":1,"y":2}},"w":[{}]})",
        R"({"seq":1,"hlc":2,"writer":"w","key":"k","value":true})",
        R"({"seq":1,"hlc":2,"writer":"w","key":"\u00e9\ud83d\ude00\u0000"})",
        R"({"seq":1,"hlc":2,"writer":"w","key":"k","oseq":null})",
        R"({"key":"k","key":"k"})",
        R"(null)",
        R"({})",
        R"({"seq":1,"hlc":2,"writer":"w","key":"k"} x)",
        // Beyond 64 bits: an extra keeps it, a known field refuses it.
        R"({"seq":1,"hlc":2,"writer":"w","key":"k","x":123456789012345678901234567890})",
        R"({"seq":123456789012345678901234567890,"hlc":2,"writer":"w","key":"k"})",
        R"({"seq":1,"hlc":2,"writer":"w","key":"k","x":1e400})",
    };
    for (const auto& line : lines) {
        auto fast = read_op_with(OpReader::fast, line);
        auto portable = read_op_with(OpReader::portable, line);
        // Agreement on success comes first, because the branch below opens both results after
        // looking at just one of them.
        ASSERT_EQ(fast.has_value(), portable.has_value()) << line;
        if (fast) {
            EXPECT_EQ(*fast, *portable) << line;
            EXPECT_EQ(fast->to_json_text(), portable->to_json_text()) << line;
        } else {
            EXPECT_EQ(fast.error(), portable.error()) << line;
        }
    }
}

// Inputs a fuzzer found where the two readers parted ways: a NUL after the
// object (the portable parser stopped there) and extras nested around the
// depth limit.
TEST(OpJson, ReadersAgreeOnNulBytesAndDeepNesting) {
    const std::string head = R"({"seq":1,"hlc":2,"writer":"w","key":"k","x":)";
    // Builds depth arrays inside the op's own object, so the line nests depth + 1 levels. With
    // k_max_json_depth - 1 arrays that makes exactly k_max_json_depth.
    auto nested = [&](std::size_t depth) {
        return head + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    struct Case {
        std::string line;
        bool ok;
    };
    // The strings with a NUL are put together with explicit lengths or single characters, since a
    // literal turned into a string directly would be cut at the NUL and the case would test a good
    // line.
    const Case cases[] = {
        {std::string(R"({"seq":1,"hlc":2,"writer":"w","key":"k"})") + std::string("\0junk", 1) + "junk", false},
        {std::string(R"({"seq":1,"hlc":2,"writer":"w","key":"k"})") + '\0', false},
        {nested(k_max_json_depth - 1), true},  // with the op's own object: exactly the limit
        {nested(k_max_json_depth), false},
        {nested(5000), false},
    };
    for (const auto& c : cases) {
        auto fast = read_op_with(OpReader::fast, c.line);
        auto portable = read_op_with(OpReader::portable, c.line);
        // Failures print the length rather than the line, which runs to 10,000 brackets in the
        // deepest case.
        EXPECT_EQ(fast.has_value(), c.ok) << c.line.size();
        EXPECT_EQ(portable.has_value(), c.ok) << c.line.size();
        if (!c.ok && !fast && !portable) {
            EXPECT_EQ(fast.error(), portable.error());
        }
        // Wrapping adds one more level of nesting, so c.ok no longer tells what to expect; only
        // agreement between the readers is checked.
        const std::string list = "[" + c.line + "]";
        EXPECT_EQ(read_op_list_with(OpReader::fast, list).has_value(),
                  read_op_list_with(OpReader::portable, list).has_value())
            << c.line.size();
    }
}

TEST(OpJson, OpLists) {
    struct Case {
        std::string text;
        std::size_t ops;    // when it reads
        std::string error;  // empty: reads
    };
    // This text has its members in the order the writer uses, so writing the op again must give
    // the same bytes. The next one has z ahead of by, and a repeated member inside z.
    const std::string a = R"({"seq":1,"hlc":2,"writer":"w","key":"a","value":"x","by":"p","oseq":1})";
    const std::string b = R"({"seq":2,"hlc":3,"writer":"w","key":"b","z":[{"q":1,"q":2}],"by":"p","oseq":2})";
    // One bad element fails the whole list: the good op before it is not returned, and the error
    // is the one the bad element would give on its own.
    const std::vector<Case> cases = {
        {"[]", 0, ""},
        {"[" + a + "," + b + "]", 2, ""},
        {" [\n" + a + "\r\n] ", 1, ""},
        {"[" + a + ",[1]]", 0, "invalid type: sequence, expected struct Op"},
        {"[" + a + ",5]", 0, "invalid type: integer, expected struct Op"},
        {"[" + a + "," + R"({"seq":2,"hlc":3,"writer":"w"})" + "]", 0, "missing field `key`"},
        {R"([{"seq":2,"hlc":3,"writer":"w","key":"k","dlg":"d","dlg":null}])", 0, "duplicate field `dlg`"},
        {a, 0, "invalid type: map, expected a sequence"},
        {"[" + a, 0, "invalid JSON"},
    };
    for (const auto& c : cases) {
        auto fast = read_op_list_with(OpReader::fast, c.text);
        auto portable = read_op_list_with(OpReader::portable, c.text);
        ASSERT_EQ(fast.has_value(), portable.has_value()) << c.text;
        if (c.error.empty()) {
            ASSERT_TRUE(fast) << c.text << ": " << fast.error().message;
            EXPECT_EQ(fast->size(), c.ops) << c.text;
            EXPECT_EQ(*fast, *portable) << c.text;
        } else {
            ASSERT_FALSE(fast) << c.text;
            EXPECT_EQ(fast.error().message, c.error) << c.text;
            EXPECT_EQ(portable.error().message, c.error) << c.text;
        }
    }
    auto two = read_op_list("[" + a + "," + b + "]");
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[0].to_json_text(), a);
    // Compared as parsed values, not as text: once parsed, the repeated q comes down to its last
    // value, 2.
    EXPECT_EQ(json::parse(*(*two)[1].extra_member("z")), json::parse(R"([{"q":2}])"));
}

TEST(OpJson, GenericValueSortsMembers) {
    Op op = sample();
    op.set_extra("aa", "1");
    // to_json sorts all members by name, extras among them, whereas to_json_text has a fixed order
    // with extras last. Both forms must lead back to the same op.
    EXPECT_EQ(to_compact(op.to_json()),
              R"({"aa":1,"by":"dev","hlc":1700000000123,"key":"notes/1","oseq":3,"seq":7,"value":"{\"t\":1}","writer":"member:did:dht:abc"})");
    auto back = op_from_json(op.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, op);
}

// Positive means the first op wins. The time decides first, then by, then oseq, and a later field
// counts only when the earlier ones are equal.
TEST(OpOrder, WinnerOrder) {
    struct Case {
        std::uint64_t hlc_a;
        std::string by_a;
        std::uint64_t oseq_a;
        std::uint64_t hlc_b;
        std::string by_b;
        std::uint64_t oseq_b;
        int expected;
    };
    // The last row guards against comparing by subtraction: 2^64 - 1 minus 0, taken as a signed
    // number, is -1 and would make the newest op lose. The row with \xc3 does the same for signed
    // characters, where 0xc3 would be negative and sort below 'z'.
    const std::vector<Case> cases = {
        {2, "a", 1, 1, "z", 9, 1},            // hlc first
        {5, "b", 1, 5, "b", 2, -1},           // equal hlc and by: oseq
        {5, "ab", 9, 5, "abc", 1, -1},        // a proper prefix loses
        {5, "b", 1, 5, "abcdef", 9, 1},       // first differing byte decides, whatever the lengths
        {5, "\xc3\xa9", 1, 5, "z", 1, 1},     // bytes compare unsigned
        {5, "x", 5, 5, "x", 5, 0},
        {std::numeric_limits<std::uint64_t>::max(), "", 0, 0, "z", 9, 1},
    };
    for (const auto& c : cases) {
        Op a, b;
        a.hlc = c.hlc_a, a.by = c.by_a, a.oseq = c.oseq_a;
        b.hlc = c.hlc_b, b.by = c.by_b, b.oseq = c.oseq_b;
        EXPECT_EQ(compare_winner(a, b), c.expected) << c.by_a << " vs " << c.by_b;
        // Swapping the ops must flip the sign; otherwise two replicas comparing in different
        // orders could settle on different winners.
        EXPECT_EQ(compare_winner(b, a), -c.expected) << c.by_a << " vs " << c.by_b;
    }
}

// Pins the exact bytes under a signature, since changing one of them would invalidate signatures
// already made. The last line starts with v for a value or d for a deletion, so an empty value
// ("v") and a deletion ("d") never sign alike.
TEST(OpSignature, SignedBytes) {
    Op op = sample();
    op.hlc = 0;
    EXPECT_EQ(op.signed_bytes("space"), "hail/op/v1\nspace\nmember:did:dht:abc\nnotes/1\n0\nv{\"t\":1}");
    op.value = "";
    EXPECT_EQ(op.signed_bytes(""), "hail/op/v1\n\nmember:did:dht:abc\nnotes/1\n0\nv");
    op.value.reset();
    op.hlc = 1234;
    EXPECT_EQ(op.signed_bytes("s"), "hail/op/v1\ns\nmember:did:dht:abc\nnotes/1\n1234\nd");
}

// Gives the text that goes into op.sig. The writer, key, hlc and value must have their final form
// before this is called, because they are part of the signed bytes.
std::string sign(const hail::SigningKey& key, const Op& op, std::string_view scope) {
    const auto bytes = op.signed_bytes(scope);
    const auto sig = key.sign(as_bytes(bytes));
    return base64url_encode(sig);
}

TEST(OpSignature, OwnKey) {
    const auto user = hail::SigningKey::generate();
    Op op = sample();
    op.writer = "owner:did:dht:" + user.address();
    op.sig = sign(user, op, "");
    EXPECT_TRUE(op.verify(""));
    EXPECT_TRUE(op.verify_with("", user.public_key()));
    // The scope is signed as well, so an op signed for one space does not verify in another.
    EXPECT_FALSE(op.verify("space-1"));

    // Sequence numbers, origin and extras lie outside the signature, so they can change without
    // the writer signing again.
    Op renumbered = op;
    renumbered.seq = 99;
    renumbered.by = "another";
    renumbered.oseq = 42;
    renumbered.set_extra("note", R"("x")");
    EXPECT_TRUE(renumbered.verify(""));

    struct Broken {
        const char* name;
        std::function<void(Op&)> change;
    };
    // Each change breaks one thing in an op that verifies. The short sig keeps 84 characters,
    // which decode to 84 * 6 / 8 = 63 bytes. The two prefix cases keep the right address, yet the
    // writer is part of the signed bytes and no longer matches.
    const std::vector<Broken> broken = {
        {"value changed", [](Op& o) { o.value = "other"; }},
        {"turned into a deletion", [](Op& o) { o.value.reset(); }},
        {"hlc changed", [](Op& o) { o.hlc += 1; }},
        {"key changed", [](Op& o) { o.key = "notes/2"; }},
        {"no sig", [](Op& o) { o.sig.reset(); }},
        {"padded sig", [](Op& o) { *o.sig += "="; }},
        {"short sig", [](Op& o) { o.sig = o.sig->substr(0, 84); }},
        {"foreign characters", [](Op& o) { (*o.sig)[3] = '+'; }},
        {"member prefix", [&](Op& o) { o.writer = "member:did:dht:" + user.address(); }},
        {"upper-case prefix", [&](Op& o) { o.writer = "Owner:did:dht:" + user.address(); }},
        {"prefix only", [](Op& o) { o.writer = "owner:"; }},
        {"member prefix only", [](Op& o) { o.writer = "member:"; }},
        {"bad address", [](Op& o) { o.writer = "owner:did:dht:nonsense"; }},
    };
    for (const auto& b : broken) {
        // A fresh copy for each case, so that one change cannot hide the effect of the next.
        Op changed = op;
        b.change(changed);
        EXPECT_FALSE(changed.verify("")) << b.name;
    }
}

// Covers the chain with two keys: the user signs a delegation naming the device, the device signs
// the op, and the op carries the delegation in dlg so that it can be verified without looking
// anything up.
TEST(OpSignature, DeviceUnderDelegation) {
    const auto user = hail::SigningKey::generate();
    const auto device = hail::SigningKey::generate();
    // Delegation times are in seconds while hlc is in milliseconds, hence the factors of 1000
    // below.
    constexpr std::uint64_t issued = 1'700'000'000;
    constexpr std::uint64_t expires = issued + 3600;
    const hail::Delegation d{user.address(), device.address(), std::string(hail::person::k_scope_device), issued,
                             expires};
    auto signed_d = d.sign(user);
    ASSERT_TRUE(signed_d);

    struct Case {
        const char* name;
        std::uint64_t hlc;
        bool verifies;
    };
    // The delegation is long expired by now: what counts is the op's own time.
    const std::vector<Case> cases = {
        {"inside the window", (issued + 10) * 1000, true},
        {"first second", issued * 1000, true},
        {"last millisecond of the last second", expires * 1000 + 999, true},
        {"before issue", issued * 1000 - 1, false},
        {"after expiry", (expires + 1) * 1000, false},
    };
    for (const auto& c : cases) {
        Op op = sample();
        op.writer = "member:did:dht:" + user.address();
        op.hlc = c.hlc;
        op.dlg = signed_d->to_base64url();
        // Signed by the device, not the user, and only after writer and hlc are set.
        op.sig = sign(device, op, "sc");
        EXPECT_EQ(op.verify("sc"), c.verifies) << c.name;
        // vouched_device must apply the same time window as verify, but it is asked about a person
        // and takes no scope.
        EXPECT_EQ(op.vouched_device("did:dht:" + user.address()).has_value(), c.verifies) << c.name;
        EXPECT_FALSE(op.verify("other")) << c.name;
    }

    Op op = sample();
    op.writer = "member:did:dht:" + user.address();
    op.hlc = (issued + 10) * 1000;
    op.sig = sign(device, op, "sc");
    EXPECT_FALSE(op.verify("sc")) << "no dlg";
    op.dlg = "not base64url!";
    EXPECT_FALSE(op.verify("sc"));
    op.dlg = signed_d->to_base64url();
    // The op now has a readable delegation and a time inside the window, so the two refusals below
    // come from the person asked for, not from the op.
    const auto stranger = hail::SigningKey::generate();
    EXPECT_FALSE(op.vouched_device("did:dht:" + stranger.address())) << "another person";
    EXPECT_FALSE(op.vouched_device(user.address())) << "no did:dht: prefix";

    // Signed by the person themselves, the row stands by their own key
    // whatever delegation it carries: one that vouches, one out of its
    // window, one that does not read.
    for (const char* dlg : {"vouching", "expired", "unreadable"}) {
        Op own = sample();
        own.writer = "member:did:dht:" + user.address();
        // The same delegation serves all the cases; for "expired" the op's time is moved one
        // second past the window instead.
        own.hlc = std::string_view(dlg) == "expired" ? (expires + 1) * 1000 : (issued + 10) * 1000;
        own.dlg = std::string_view(dlg) == "unreadable" ? "not base64url!" : signed_d->to_base64url();
        own.sig = sign(user, own, "sc");
        EXPECT_TRUE(own.verify("sc")) << dlg;
        EXPECT_FALSE(own.verify("other")) << dlg;
    }
}

}  // namespace
}  // namespace tarnwick::store::op_test
