#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace tarnwick::utf8_test {
namespace {

TEST(Utf8, ValidityTable) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9", true},                  // é
        {"\xf0\x9f\x98\x80", true},          // U+1F600
        {"\xc2\x80", true},                  // U+0080, the first C1 control: well-formed
        {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
        {"\xc0\xaf", false},                 // overlong "/"
        {"\xe0\x80\xaf", false},             // overlong
        {"\xed\xa0\x80", false},             // a surrogate
        {"\xf4\x90\x80\x80", false},         // beyond U+10FFFF
        {"\xc3", false},                     // cut short
        {"\x80", false},                     // a lone continuation byte
        {"a\xffz", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_valid(c.text), c.valid) << c.text;
        EXPECT_EQ(utf8_decode(c.text).has_value(), c.valid) << c.text;
    }
    EXPECT_EQ(utf8_decode("a\xc3\xa9\xf0\x9f\x98\x80"), std::u32string(U"a\u00e9\U0001F600"));
}

// Long ASCII runs are checked a word at a time: a sequence at every offset
// around the word edges, and a run ending in a cut sequence, still count.
TEST(Utf8, SequencesInsideLongAsciiRuns) {
    const std::pair<std::string, bool> pieces[] = {
        {"\xc3\xa9", true}, {"\xf0\x9f\x98\x80", true}, {"\xff", false}, {"\xc0\xaf", false}, {"\xe0\x80", false}};
    for (const auto& [piece, valid] : pieces) {
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string text = std::string(at, 'a') + piece + std::string(17 - at, 'b');
            EXPECT_EQ(utf8_valid(text), valid) << at;
            EXPECT_EQ(utf8_valid(std::string(at, 'a') + piece), valid) << at;
        }
    }
}

TEST(Utf8, EncodeRoundTripsAndReplacesNonScalars) {
    for (char32_t c : {U'\0', U'a', U'\u00e9', U'\u0800', U'\uffff', U'\U00010000', U'\U0010FFFF'}) {
        const auto bytes = utf8_encode(c);
        EXPECT_EQ(utf8_decode(bytes), std::u32string(1, c));
    }
    EXPECT_EQ(utf8_encode(0xD800), "\xef\xbf\xbd");
    EXPECT_EQ(utf8_encode(0x110000), "\xef\xbf\xbd");
}

TEST(Utf8, ReplacersMarkEachBadRunOrEachBadByte) {
    const std::string fffd = "\xef\xbf\xbd";
    // A cut three-byte sequence is one maximal bad part but two bad bytes.
    const std::string cut = std::string("a") + "\xe2\x82" + "b";
    EXPECT_EQ(utf8_replace_bad_runs(cut), "a" + fffd + "b");
    EXPECT_EQ(utf8_replace_bad_bytes(cut), "a" + fffd + fffd + "b");
    EXPECT_EQ(utf8_replace_bad_runs("\xff\xfe"), fffd + fffd);
    EXPECT_EQ(utf8_replace_bad_runs("ok \xc3\xa9"), "ok \xc3\xa9");
    EXPECT_TRUE(utf8_valid(utf8_replace_bad_runs("\xc0\xaf\xed\xa0\x80x")));
}

TEST(Utf8, CountAndPrefixByCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
        std::size_t prefix_2_bytes;  // bytes of the first two characters
    };
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 3, 2},
        {"\xc3\xa9\xf0\x9f\x98\x80z", 3, 6},  // é, U+1F600, z
        {"\xe2\x82" "b", 3, 2},                  // a cut sequence counts a character per byte
        {"\x80\xc3\xa9", 2, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_count(c.text), c.count) << c.text;
        EXPECT_EQ(utf8_prefix(c.text, 2), std::string_view(c.text).substr(0, c.prefix_2_bytes)) << c.text;
        EXPECT_EQ(utf8_prefix(c.text, 100), c.text);
    }
}

TEST(Utf8, CountsGraphemeClusters) {
    struct Case {
        std::string text;
        std::size_t clusters;
    };
    const Case cases[] = {
        {"", 0},
        {"ab", 2},
        {"e\xcc\x81", 1},                                           // e and a combining acute
        {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 1},                  // the flag of Germany: two regional indicators
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 1},                  // thumbs up with a skin tone
        {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},  // a family joined by ZWJ
        {"\r\n", 1},
        {"a\xff" "b", 3},                                            // a stray byte stands alone
        {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xa9", 2},  // three indicators: a flag and one left over
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_graphemes(c.text), c.clusters) << c.text;
}

TEST(Utf8, TrimsUnicodeSpaceAndKeepsBadBytes) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {" \t\r\n a b \x0b", "a b"},
        {"\xe3\x80\x80 hello \xc2\xa0", "hello"},             // U+3000, U+00A0
        {"\xe2\x80\xafx\xe2\x80\x8a\xe2\x80\xa8", "x"},    // U+202F, U+200A, U+2028
        {"\xe2\x80\x8b" "ada", "\xe2\x80\x8b" "ada"},         // zero-width space is not white space
        {" \xa0x\xc2 ", "\xa0x\xc2"},                         // a lone byte of U+00A0 is not white space
        {"\xe1\x9a\x80\xc2\x85", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
    EXPECT_TRUE(is_unicode_space(U'\u205f'));
    EXPECT_FALSE(is_unicode_space(U'\u200b'));
}

TEST(Ascii, LowerCasesOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("Retry-AFTER \xc3\x89\xc3\xa9 Z@[`"), "retry-after \xc3\x89\xc3\xa9 z@[`");
}


TEST(Utf8, ControlCharactersAreFoundAndShownEscaped) {
    for (unsigned c = 0; c < 0x20; ++c) EXPECT_TRUE(holds_control(std::string("a") + char(c) + "b")) << c;
    for (const std::string text : {"\x7f", "\xc2\x80", "\xc2\x85", "x\xc2\x9f"}) EXPECT_TRUE(holds_control(text));
    for (const std::string text : {"plain", "\xc2\xa0", "\xc3\xa9t\xc3\xa9", "\x85 lone", "\xe3\x83\x95", ""})
        EXPECT_FALSE(holds_control(text)) << text;
    EXPECT_EQ(escape_controls("a\tb\nc\x7f\xc2\x85\xc3\xa9"), "a\\x09b\\x0ac\\x7f\\u0085\xc3\xa9");
    EXPECT_EQ(escape_controls("plain \xe3\x83\x95"), "plain \xe3\x83\x95");
}

}  // namespace
}  // namespace tarnwick::utf8_test
