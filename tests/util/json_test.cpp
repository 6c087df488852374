/*
 * Checks the JSON readers and compact writers, mostly by running tables of texts through several
 * of them. The strict readers refuse a member named twice, except inside map fields named by the
 * caller, while the lenient one keeps the last; the ordered reader must refuse the same texts and
 * also keep member order. Limits on NUL bytes and nesting are checked on all three. On the writing
 * side, append_json_string must give the same bytes as writing a tree, and json_escapes must
 * predict its growth.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick {
namespace {

TEST(JsonStrict, RefusesMemberNamedTwiceAtAnyDepth) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":{"b":1,"c":2,"b":3}})", "duplicate field `b`"},
        {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k`"},
    };
    for (const auto& c : cases) {
        auto r = parse_json_strict(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error);
        // The ordered reader has to refuse the same texts, though its message is not compared.
        ASSERT_FALSE(parse_ordered_json_strict(c.text));
    }
}

TEST(JsonStrict, SameNameInSiblingObjectsIsFine) {
    // Names are compared within one object only; the two objects here each have their own "k".
    auto r = parse_json_strict(R"([{"k":1},{"k":2}])");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[1]["k"], 2);
}

TEST(JsonStrict, MalformedTextIsRefused) {
    // Empty text is an error too, not a null value.
    for (const char* text : {"", "{", R"({"a":})", "[1,]", "nul"}) {
        auto r = parse_json_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().message.starts_with("invalid JSON")) << r.error().message;
    }
}

// The refusal quotes what the reader last read: as text, whatever the bytes.
TEST(JsonStrict, RefusalIsTextWhateverTheBytes) {
    // These are continuation bytes with no lead byte, a byte that never occurs in UTF-8, and a
    // three-byte character cut after two. A message that copied them raw would not be valid UTF-8
    // itself.
    for (const std::string& text : {std::string("{\"state\":\"w\x9f\x9f\"}"), std::string("[\xff]"),
                                   std::string("\"\xe2\x82\"")}) {
        auto r = parse_json_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().message.starts_with("invalid JSON")) << r.error().message;
        EXPECT_TRUE(utf8_valid(r.error().message)) << r.error().message;
    }
}

TEST(JsonLenient, LastMemberWins) {
    auto r = parse_json(R"({"a":1,"a":2})");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["a"], 2);
}

TEST(JsonCompact, DeclaredOrderAndMinimalEscapes) {
    ordered_json v;
    v["z"] = "q\"\\/\b\t\n\f\r\x01\x7f\xc3\xa9";
    v["a"] = 12;
    v["m"] = nullptr;
    EXPECT_EQ(to_compact(v), "{\"z\":\"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\x7f\xc3\xa9\",\"a\":12,\"m\":null}");
}

// The text writer against the tree's: every escape, at every place of the
// 16-byte blocks the writer steps over, beside UTF-8 of each length.
TEST(JsonCompact, AppendedStringsAreTheBytesOfTheTree) {
    std::vector<std::string> cases = {"", "plain", "q\"uote", "back\\slash", "\x7f", "é 日本 😀 \xe2\x80\xa8",
                                      std::string(1000, 'a') + "\n", std::string(64, '"'), std::string(33, '\\')};
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    cases.push_back(controls + controls);
    // Forty positions cover two full 16-byte blocks and a tail of 8, so an escape falls on every
    // offset of a block, on both sides of each boundary and in the remainder.
    for (const char special : {'\0', '\x01', '\b', '\t', '\n', '\v', '\f', '\r', '\x1f', '"', '\\'})
        for (std::size_t at = 0; at < 40; ++at) {
            std::string text(40, 'x');
            text[at] = special;
            cases.push_back(text);
            // The two-byte character in front moves the special byte two places along and ends the
            // ASCII run before it.
            cases.push_back("\xc3\xa9" + text + "\xf0\x9f\x98\x80");
        }
    // Texts drawn from a small alphabet where escapes are common.
    const std::string_view alphabet[] = {"a", "Z", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "/", "é", "日", "😀"};
    // A fixed start value gives the same texts on every run, so a failure can be repeated. It must
    // not be zero, because the shifts and xors below would then stay at zero.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 500; ++i) {
        std::string text;
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        for (std::uint64_t n = x % 90; n > 0; --n) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            text += alphabet[x % std::size(alphabet)];
        }
        cases.push_back(text);
    }
    // The set of bytes from 0x80 to 0xff, used below to find where a text first leaves ASCII.
    std::string beyond_ascii;
    for (int c = 0x80; c < 0x100; ++c) beyond_ascii.push_back(static_cast<char>(c));
    for (const std::string& text : cases) {
        ASSERT_TRUE(utf8_valid(text));
        // Starts with content already in place, to show that the writer appends and does not
        // overwrite.
        std::string out = "[";
        append_json_string(out, text);
        EXPECT_EQ(out, "[" + to_compact(json(text))) << to_compact(json(text));
        const JsonEscapes seen = json_escapes(text);
        // The 3 stands for the bracket and the two quotes, leaving the bytes added by escapes. For
        // q"uote, 6 bytes long, out has 10 bytes and the growth is 10 - 3 - 6 = 1.
        EXPECT_EQ(seen.growth, out.size() - 3 - text.size());
        // find_first_of gives npos, the largest size, when a text is pure ASCII; min turns that
        // into the full length. A text starting with é gives 0.
        EXPECT_EQ(seen.ascii, std::min(text.size(), text.find_first_of(beyond_ascii)));
    }
}

TEST(JsonCompact, OrderedParseKeepsOrder) {
    auto r = parse_ordered_json_strict(R"({"b":1, "a":2})");
    ASSERT_TRUE(r);
    EXPECT_EQ(to_compact(*r), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

TEST(JsonLimits, NulBytesAndDeepNestingAreRefusedByEveryReader) {
    struct Case {
        // A std::string rather than a char pointer, since the texts hold NUL bytes and need their
        // length kept.
        std::string text;
        const char* error;
    };
    // The explicit lengths 7 and 5 keep the bytes after the NUL, which a plain literal would lose.
    // The unclosed run of 60000 brackets must be reported as too deep, not as text that ends
    // early.
    const Case cases[] = {
        // The parser would stop at the NUL and ignore the rest.
        {std::string("{}\0junk", 7), "invalid JSON: a NUL byte in the text"},
        {std::string("\"a\0b\"", 5), "invalid JSON: a NUL byte in the text"},
        {std::string(k_max_json_depth + 1, '[') + std::string(k_max_json_depth + 1, ']'),
         "invalid JSON: nested too deeply"},
        {std::string(60000, '['), "invalid JSON: nested too deeply"},
    };
    for (const auto& c : cases) {
        for (auto r : {parse_json_strict(c.text), parse_json(c.text)}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
        EXPECT_FALSE(parse_ordered_json_strict(c.text));
    }
}

TEST(JsonLimits, NestingUpToTheLimitAndBracketsInStringsAreFine) {
    // The limit itself is allowed; the test above goes one level past it.
    const std::string deepest = std::string(k_max_json_depth, '[') + std::string(k_max_json_depth, ']');
    EXPECT_TRUE(parse_json_strict(deepest));
    // Brackets inside a string are not nesting, and the escaped quote must not end the string, or
    // the braces after it would count. Decoded, the value has 1000 brackets, one quote and two
    // braces: 1003 characters.
    const std::string quoted = "{\"k\":\"" + std::string(1000, '[') + "\\\"{{\"}";
    auto r = parse_json_strict(quoted);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["k"].get<std::string>().size(), 1003u);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

TEST(JsonStrict, LaterEntryWinsOnlyInsideMapFields) {
    // Paths run from the top of the document with dots between names, and * matches any one name:
    // the second covers spaces.x.notes. A "seats" found deeper down, or inside a list, is not
    // covered.
    const std::string_view maps[] = {"seats", "spaces.*.notes"};
    struct Case {
        const char* text;
        const char* error;  // empty: read, with the later entries kept
    };
    const Case cases[] = {
        {R"({"seats":{"a":"1","a":"2"}})", ""},
        {R"({"spaces":{"x":{"notes":{"k":1,"k":2}}}})", ""},
        {R"({"spaces":{"x":{"notes":{"k":{"v":1,"v":2}}}}})", "duplicate field `v`"},  // a record inside a map
        {R"({"seats":{},"seats":{}})", "duplicate field `seats`"},                     // the map field itself
        {R"({"spaces":{"x":{"y":1,"y":2}}})", "duplicate field `y`"},
        {R"({"other":{"seats":{"a":"1","a":"2"}}})", "duplicate field `a`"},  // same name, other place
        {R"([{"seats":{"a":"1","a":"2"}}])", "duplicate field `a`"},
    };
    for (const auto& c : cases) {
        auto r = parse_json_strict(c.text, maps);
        auto ordered = parse_ordered_json_strict(c.text, maps);
        if (*c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_FALSE(ordered) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            ASSERT_TRUE(ordered) << c.text;
            // Confirms that the text really repeats a name, so that the reads above succeeded
            // because of the map fields.
            EXPECT_FALSE(parse_json_strict(c.text)) << "strict everywhere without map fields: " << c.text;
        }
    }
    EXPECT_EQ((*parse_json_strict(R"({"seats":{"a":"1","b":"x","a":"2"}})", maps))["seats"],
              json({{"a", "2"}, {"b", "x"}}));
    // The later value takes the place of the first entry: "a" becomes "2" but stays ahead of "b".
    auto ordered = parse_ordered_json_strict(R"({"seats":{"a":"1","b":"x","a":"2"}})", maps);
    EXPECT_EQ(to_compact(*ordered), R"({"seats":{"a":"2","b":"x"}})");
}

}  // namespace
}  // namespace tarnwick
