#include "frames/page_error.hpp"

#include "util/utf8.hpp"

namespace tarnwick::arbiter {

std::string page_error_line(std::string_view text) {
    static constexpr std::string_view k_replacement = "\xEF\xBF\xBD";
    std::string cut;
    cut.reserve(k_page_error_bytes);
    // Stops at the first character that would pass the limit, so a page
    // that sends megabytes costs no more than one that sends a line.
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        const std::size_t length = utf8_sequence(text, at, c);
        std::string_view piece;
        if (length == 0) {
            piece = k_replacement;
            at += 1;
        } else {
            piece = is_control(c) ? std::string_view(" ") : text.substr(at, length);
            at += length;
        }
        if (cut.size() + piece.size() > k_page_error_bytes) break;
        cut += piece;
    }
    return "page: " + cut;
}

}  // namespace tarnwick::arbiter
