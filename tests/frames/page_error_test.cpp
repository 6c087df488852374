// The line a page's error is kept as: control characters as spaces, bad
// bytes as U+FFFD, cut at a character boundary within 500 bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames/page_error.hpp"
#include "util/utf8.hpp"

namespace tarnwick::arbiter::page_error_test {
namespace {

// The cases differ in one property each and share three checks, so a new rule for a line is added
// as a case with its input and its kept text.
TEST(PageError, EachLineIsOneLineOfUtf8WithinItsLimit) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        std::string name;
        std::string text;
        std::string kept;  // after "page: "
    };
    // The cut is measured in bytes of the cleaned text. 499 letters and a three-byte euro would
    // reach 502, so the whole character goes; 497 and the euro end at 500 and stay. A bad byte
    // grows to three, so 498 letters and one bad byte make 501 and lose it.
    const std::vector<Case> cases{
        {"empty", "", ""},
        {"plain", "TypeError: x is undefined", "TypeError: x is undefined"},
        {"600 ascii", std::string(600, 'a'), std::string(500, 'a')},
        {"exactly 500", std::string(500, 'b'), std::string(500, 'b')},
        {"a character across the cut", std::string(499, 'c') + euro + "d", std::string(499, 'c')},
        {"a character ending at the cut", std::string(497, 'c') + euro + "d", std::string(497, 'c') + euro},
        {"newline, tab and return", "at f\n\tat g\r\n", "at f  at g  "},
        {"NUL and DEL", std::string("a\0b\x7F" "c", 5), "a b c"},
        {"C1 controls", "a\xC2\x80" "b\xC2\x9F" "c\xC2\xA0", "a b c\xC2\xA0"},
        {"bad bytes", "a\xFF\xC3(b\xED\xA0\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"bad bytes across the cut", std::string(498, 'e') + "\xFF", std::string(498, 'e')},
        {"controls do not shrink the cut", std::string(600, '\n'), std::string(500, ' ')},
        {"C1 controls shrink to one byte each", [] {
             // Each pair is two bytes in and one space out: 1200 bytes become 600 spaces, then
             // 500. Cutting the input first would leave 250.
             std::string s;
             for (int i = 0; i < 600; ++i) s += "\xC2\x85";
             return s;
         }(), std::string(500, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = page_error_line(c.text);
        EXPECT_EQ(line, "page: " + c.kept);
        EXPECT_TRUE(utf8_valid(line));
        // The 6 is the length of "page: ", which comes on top of the limit.
        EXPECT_LE(line.size(), 6 + k_page_error_bytes);
    }
}

TEST(PageError, TheDoorsLargestBodyCostsNoMoreThanALine) {
    // Eight megabytes of bad bytes and controls, as a hostile page may send.
    std::string hostile;
    // Alternating keeps the bad bytes apart, so a pair turns into U+FFFD and a space, four bytes
    // out for two in.
    for (std::size_t i = 0; hostile.size() < 8 * 1024 * 1024; ++i) hostile += (i % 2) ? '\x01' : '\x80';
    const std::string line = page_error_line(hostile);
    EXPECT_TRUE(utf8_valid(line));
    EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos);
    EXPECT_LE(line.size(), 6 + k_page_error_bytes);
    // A UTF-8 character has at most four bytes, so a cut at a boundary leaves at most three
    // unused.
    EXPECT_GT(line.size(), 6 + k_page_error_bytes - 4) << "filled up to the limit";
}

}  // namespace
}  // namespace tarnwick::arbiter::page_error_test
