// A page's error report as its door receives it: any bytes. What is kept is
// always "page: " and valid UTF-8 of at most 500 bytes on one line, and it
// begins with what the text begins with when that is plain printable ASCII.

#include "frames/page_error.hpp"
#include "fuzz_util.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_page_error {

TARNWICK_FUZZ_TARGET(page_error) {
    using namespace tarnwick;
    const std::string_view text = fuzz::text_of(data, size);
    const std::string line = arbiter::page_error_line(text);
    fuzz::require(line.starts_with("page: "), "page_error: the line lost its prefix");
    const std::string_view kept = std::string_view(line).substr(6);
    fuzz::require(kept.size() <= arbiter::k_page_error_bytes, "page_error: the line passed its limit");
    fuzz::require(utf8_valid(line), "page_error: the line is not UTF-8");
    fuzz::require(!holds_control(line), "page_error: a control character was kept");
    // A printable ASCII beginning is kept as it was.
    std::size_t plain = 0;
    while (plain < text.size() && plain < kept.size() && text[plain] >= 0x20 && text[plain] < 0x7F) ++plain;
    fuzz::require(kept.substr(0, plain) == text.substr(0, plain), "page_error: plain text was changed");
    // A line with room left for any character took the whole text: one more
    // plain character shows at its end.
    if (kept.size() + 4 <= arbiter::k_page_error_bytes)
        fuzz::require(arbiter::page_error_line(std::string(text) + "x") == line + "x", "page_error: the cut came early");
    return 0;
}

}  // namespace tarnwick::fuzz::target_page_error
