/*
 * Checks how a request line and its body are taken apart, and how keys are rewritten on their way
 * in and out. A raw request is first split into line and body, the line is then parsed into a
 * verb, the text after it, plain words and the s:, f: and d: names, and the frame and session tail
 * are read from that parsed line. The key tests cover the two-escape coding of keys, the stricter
 * percent decoding, and the choice of a shelf from a key and an optional session. Nearly
 * everything is a table of input and expected result, with the input printed when a row fails.
 */
#include <gtest/gtest.h>

#include "door/line.hpp"
#include "store/shelf.hpp"

namespace tarnwick::door::line_test {
namespace {

using Words = std::vector<std::string_view>;
using Named = std::optional<std::string_view>;

// The verb ends at the first plain space, and the prefixes are matched by case, so S:abc is an
// ordinary word. When a name is repeated the first one wins and the later one is dropped from the
// words too: "s:abc s:def" gives abc and no words.
TEST(LineParse, NamedAndPositionalWords) {
    struct Case {
        std::string line;
        std::string_view verb;
        std::string_view rest;
        Words words;
        // An absent name and an empty one differ: "d:" alone gives a present, empty d, while a
        // line without it gives nothing.
        Named s, f, d;
    };
    // Exactly one space is eaten after the verb, so "V  a" leaves a rest that starts with a space,
    // and a line starting with a space has an empty verb. Words are split on wider white space,
    // including the ideographic and no-break spaces, but a tab still belongs to the verb.
    const std::vector<Case> cases = {
        {"SYNC s:abc s:def f:x", "SYNC", "s:abc s:def f:x", {}, "abc", "x", {}},
        {"KV.GET s: S:abc x d:", "KV.GET", "s: S:abc x d:", {"S:abc", "x"}, "", {}, ""},
        {"KV.GET a\r", "KV.GET", "a", {"a"}, {}, {}, {}},
        {"KV.GET\ta b", "KV.GET\ta", "b", {"b"}, {}, {}, {}},  // a tab does not end the verb
        {"VERB\tx", "VERB\tx", "", {}, {}, {}, {}},
        {"  A b", "", " A b", {"A", "b"}, {}, {}, {}},
        {"V  a \u3000 b\u00a0c ", "V", " a \u3000 b\u00a0c", {"a", "b", "c"}, {}, {}, {}},
        {"V o: t:x z:gzip", "V", "o: t:x z:gzip", {"o:", "t:x", "z:gzip"}, {}, {}, {}},
        {"", "", "", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const Line line = Line::parse(c.line);
        EXPECT_EQ(line.verb, c.verb) << c.line;
        EXPECT_EQ(line.rest, c.rest) << c.line;
        EXPECT_EQ(line.words, c.words) << c.line;
        EXPECT_EQ(line.s, c.s) << c.line;
        EXPECT_EQ(line.f, c.f) << c.line;
        EXPECT_EQ(line.d, c.d) << c.line;
    }
}

// The cut works on whole characters: U+2028 goes as white space, while a two-byte letter at the
// end stays whole.
TEST(LineParse, TrailingWhiteSpaceIsCutLeadingStays) {
    EXPECT_EQ(Line::parse(" X y \t\r\u2028").text, " X y");
    EXPECT_EQ(Line::parse("X\u00e9").text, "X\u00e9");
}

// A given f: beats the path, even when it is empty. Otherwise the id is what follows /frames/ up
// to the next slash or question mark, the verb must be an upper-case GET or DELETE, and an empty
// id counts as no frame.
TEST(LineFrame, WhichFrameALineIsAbout) {
    const std::vector<std::pair<std::string, Named>> cases = {
        {"GET /frames/abc/index.html", "abc"},
        {"GET /frames/abc?x=1", "abc"},
        {"DELETE /frames/abc", "abc"},
        {"GET /frames/", {}},
        {"get /frames/abc", {}},
        {"GET /framesabc", {}},
        {"KV.GET /frames/abc", {}},
        {"KV.GET x f:", ""},
        {"GET /frames/abc f:zz", "zz"},
    };
    for (const auto& [text, frame] : cases) EXPECT_EQ(Line::parse(text).frame(), frame) << text;
}

// The tail brings its own leading space, so it can be appended to another line as it is, and
// appending it changes nothing when there is no session.
TEST(LineSessionTail, OnlyWhenTheLineCarriesOne) {
    EXPECT_EQ(Line::parse("KV.GET k s:tok").session_tail(), " s:tok");
    EXPECT_EQ(Line::parse("KV.GET k").session_tail(), "");
}

// The line is repaired to valid UTF-8, so the lone byte 0xff becomes U+FFFD, but the body keeps
// its bytes, later newlines included.
TEST(SplitRequest, FirstNewlineEndsTheLine) {
    const std::string raw = std::string("PUT k\xff\n") + "body\nmore\xff";
    const Request r = split_request(raw);
    EXPECT_EQ(r.line, "PUT k\xef\xbf\xbd");
    EXPECT_EQ(r.body, "body\nmore\xff");
    const Request whole = split_request("HELLO");
    EXPECT_EQ(whole.line, "HELLO");
    EXPECT_TRUE(whole.body.empty());
}

// One bad escape fails the whole word, and so do decoded bytes that are not strict UTF-8. A plus
// sign is not a space here.
TEST(PercentDecode, EscapesAndStrictUtf8) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a%20b%2Fc", "a b/c"},
        {"100%", std::nullopt},
        {"%zz", std::nullopt},
        {"%2", std::nullopt},
        {"%C3%A9", "\u00e9"},
        {"%c3%a9", "\u00e9"},
        {"%C3", std::nullopt},
        {"%ED%A0%80", std::nullopt},  // a surrogate
        {"%C0%AF", std::nullopt},     // overlong
        {"a+b", "a+b"},
        {"", ""},
        {"plain\xff", "plain\xff"},  // no % at all: unchanged
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(percent_decode(word), want) << word;
}

TEST(WireKeys, OnlyTheTwoEscapesAreUndone) {
    EXPECT_EQ(wire_key("a b%c"), "a%20b%25c");
    EXPECT_EQ(unwire_key("a%20b%25c"), "a b%c");
    // Undoing is a single pass from the left: in "%2520" the %25 becomes a percent sign and the 20
    // after it is not looked at again, giving "%20" and not a space. A percent sign that starts
    // neither escape stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"50%", "50%"}, {"t/a%2Fb/x", "t/a%2Fb/x"}, {"%2520", "%20"}, {"%%20", "% "}, {"%2", "%2"}, {"%", "%"},
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(unwire_key(word), want) << word;
    // Keys that already look escaped must survive the round trip, which is why the percent sign is
    // escaped as well as the space.
    for (const std::string key : {"a b%c", "%20", "%%25 ", "t/a%2Fb/x y"}) {
        EXPECT_EQ(unwire_key(wire_key(key)), key);
    }
}

TEST(ShelfOf, TableKeysAreCanonicalUpperCaseOnly) {
    const std::optional<std::string> none;
    const std::optional<std::string> sess = "s1";
    struct Case {
        std::optional<std::string> session;
        std::string key;
        Shelf shelf;
        std::string shelf_key;
    };
    // A table name counts only in its canonical spelling: %2F is taken, but %2f or a bare percent
    // sign makes the whole text an ordinary key, kept in the session's own shelf or, without a
    // session, in the shared rows. A leading underscore makes the table the session's own, unless
    // the name holds a slash. The member/ and ~ keys go to the shared rows even with a session.
    const std::vector<Case> cases = {
        {none, "t/a%2Fb/x", Shelf{Shelf::Table{"a/b"}}, "x"},
        {none, "t/a%2fb/x", Shelf{Shelf::Rows{}}, "t/a%2fb/x"},
        {sess, "t/a%2fb/x", Shelf{Shelf::Own{"s1"}}, "t/a%2fb/x"},
        {none, "t/tasks", Shelf{Shelf::Table{"tasks"}}, ""},
        {none, "t/50%25/r", Shelf{Shelf::Table{"50%"}}, "r"},
        {none, "t/50%/r", Shelf{Shelf::Rows{}}, "t/50%/r"},
        {sess, "t/_own/r", Shelf{Shelf::OwnTable{"s1", "_own"}}, "r"},
        {none, "t/_own/r", Shelf{Shelf::Table{"_own"}}, "r"},
        {sess, "t/_a%2Fb/r", Shelf{Shelf::Table{"_a/b"}}, "r"},
        {sess, "d/k", Shelf{Shelf::FrameData{"s1"}}, "k"},
        {none, "d/k", Shelf{Shelf::Rows{}}, "d/k"},
        {sess, "member/x", Shelf{Shelf::Rows{}}, "member/x"},
        {sess, "~live", Shelf{Shelf::Rows{}}, "~live"},
        {sess, "notes", Shelf{Shelf::Own{"s1"}}, "notes"},
        {none, "t/", Shelf{Shelf::Rows{}}, "t/"},
    };
    for (const auto& c : cases) {
        const auto [shelf, key] = shelf_of(c.session, c.key);
        EXPECT_EQ(shelf, c.shelf) << c.key;
        EXPECT_EQ(key, c.shelf_key) << c.key;
    }
    // The prefix built here is the canonical spelling that shelf_of accepts.
    EXPECT_EQ(table_key("a/b%"), "t/a%2Fb%25/");
}

}  // namespace
}  // namespace tarnwick::door::line_test
