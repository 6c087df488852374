#pragma once
// The door's request line: how one request's first line is read into its
// verb, named words and positional words, and the decoders that verbs apply
// to words. Pure functions of their arguments; any thread, no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::door {

// The whole request (prefix, line, newline, body) may be this long; one byte
// more is answered 413 by the stream that reads it.
inline constexpr std::size_t k_max_request = 8 * 1024 * 1024 + 4 * 1024;
// The body a request may carry at most.
inline constexpr std::size_t k_max_body = 8 * 1024 * 1024;

// A parsed line. Every field views the text given to `parse`, which the
// caller keeps alive and unchanged for as long as the Line is used.
struct Line {
    std::string_view text;  // the line less trailing white space
    std::string_view verb;  // up to the first blank (0x20)
    std::string_view rest;  // after that blank
    std::vector<std::string_view> words;  // positional words of `rest`
    std::optional<std::string_view> s;    // session token (`s:`)
    std::optional<std::string_view> f;    // frame session id (`f:`)
    std::optional<std::string_view> d;    // frame whose data store a SYNC exchanges (`d:`)

    // Never fails; `line` should already be valid UTF-8 (see `request_line`).
    static Line parse(std::string_view line);

    // The frame session the request is about, if any.
    std::optional<std::string_view> frame() const;
    // " s:<token>" when the line carries a session, else empty.
    std::string session_tail() const;
};

// A request split at its first newline: the line (invalid UTF-8 replaced by
// U+FFFD) and the body, untouched.
struct Request {
    std::string line;
    std::string_view body;
};
Request split_request(std::string_view bytes);

// Unicode White_Space, the set the line is trimmed and split by.
bool is_white_space(char32_t c);

// Decodes %XX escapes (either case); a bad escape or a result that is not
// valid UTF-8 gives none. `+` stays `+`.
std::optional<std::string> percent_decode(std::string_view word);
// The reverse, for a path put into a line: every byte but ASCII letters,
// digits, "-", ".", "_", "~" and "/" as %XX.
std::string percent_encode(std::string_view text);

}  // namespace tarnwick::door
