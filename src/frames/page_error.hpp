#pragma once
// The line a frame's page error is kept as in the frame logs: always one
// line of well-formed UTF-8, short enough for a log view, whatever bytes
// the page sent. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::arbiter {

// The most bytes of the page's text a kept line holds after its prefix.
inline constexpr std::size_t k_page_error_bytes = 500;

// "page: " and the text with each control character (U+0000 to U+001F,
// U+007F to U+009F) as a space and each byte that begins no well-formed
// sequence as U+FFFD, cut at the last character boundary within
// `k_page_error_bytes`.
std::string page_error_line(std::string_view text);

}  // namespace tarnwick::arbiter
