// QR codes at level L: the terminal form's shape, the SVG's size, and the
// text too long for any version.

#include "daemon/qr.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "util/utf8.hpp"

namespace tarnwick::daemon::qr_test {
namespace {

std::vector<std::string> lines_between(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 1;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string svg_size(const std::string& svg) {
    std::smatch m;
    return std::regex_search(svg, m, std::regex("width=\"(\\d+)\"")) ? m[1].str() : "";
}

TEST(Qr, TerminalAndPageForms) {
    struct Case {
        std::string text;
        std::size_t lines;
        std::string pixels;
    };
    // 17 bytes fit version 1 (21 modules); 40 bytes need version 3 (29).
    for (const auto& c : {Case{std::string(17, 'x'), 29, "261"}, Case{std::string(40, 'x'), 37, "259"}}) {
        const std::string text = qr_text(c.text);
        ASSERT_TRUE(text.starts_with("\n") && text.ends_with("\n"));
        const auto lines = lines_between(text);
        ASSERT_EQ(lines.size(), c.lines);
        for (const auto& line : lines) EXPECT_EQ(utf8_count(line), 2 * c.lines);
        EXPECT_EQ(lines.front(), std::string(2 * c.lines, ' ')) << "the quiet zone";
        EXPECT_NE(lines[4].find("\u2588\u2588\u2588\u2588"), std::string::npos) << "a finder pattern's top";
        const std::string svg = qr_svg(c.text);
        EXPECT_EQ(svg_size(svg), c.pixels);
        EXPECT_NE(svg.find("fill=\"#fff\""), std::string::npos);
        EXPECT_NE(svg.find("fill=\"#000\""), std::string::npos);
    }
}

TEST(Qr, TooLongForAnyVersionGivesNothing) {
    EXPECT_FALSE(qr_text(std::string(2953, 'x')).empty()) << "the most version 40 holds at level L";
    EXPECT_EQ(qr_text(std::string(2954, 'x')), "");
    EXPECT_EQ(qr_svg(std::string(2954, 'x')), "");
}

}  // namespace
}  // namespace tarnwick::daemon::qr_test
