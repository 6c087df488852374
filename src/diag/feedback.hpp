#pragma once
// The pure parts of the owner's feedback: the checks a message passes
// before anything is sent, the message the endpoint is sent, the endpoint's
// address and its answer, and the report's readers of the system's
// version and of the log's tail.
//
// Any thread. The checks and builders are pure; `os_version` and `tail`
// block on one small file read each; `url_from_env` reads the environment.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::feedback {

inline constexpr std::size_t k_max_text = 10'240;            // bytes of the trimmed text
inline constexpr std::size_t k_max_images = 4;
inline constexpr std::size_t k_max_image = 3 * 1024 * 1024;  // bytes of one image's text
inline constexpr std::size_t k_tail_lines = 200;
inline constexpr std::uintmax_t k_tail_bytes = 256 * 1024;
inline constexpr std::uint64_t k_send_secs = 30;
// Where feedback goes unless TARNWICK1_FEEDBACK_URL names another place.
inline constexpr std::string_view k_builtin_url = "https://feedback.tarnwick.net";

// The body of a message the owner sends.
struct Feedback {
    std::string kind;
    std::string text;
    std::string name;
    std::string email;
    std::vector<std::string> images;
    bool report = false;
    std::string page;
    std::string browser;
};

// The message with its texts trimmed, or the sentence that refuses it:
// the kind exactly "bug", "idea" or "other"; a text neither empty nor over
// 10,240 bytes; at most four images of at most 3 MiB each.
Result<Feedback> check(Feedback given);
// The message sent to the endpoint, keys in byte order: `name` and `email`
// only when not empty, `report` (the given report with `page` and
// `browser` added) only when one was asked for.
json message(const Feedback& checked, std::optional<json> report);
// The base address without its trailing slashes, then "/feedback".
std::string endpoint(std::string_view base);
// The issue number of the endpoint's answer: a JSON object whose `number`
// is a non-negative integer.
Result<std::uint64_t> issue_number(std::string_view answer);

// TARNWICK1_FEEDBACK_URL when it is set, UTF-8 and not empty; else the
// built-in address.
std::string url_from_env();

// PRETTY_NAME of an os-release text, its surrounding quotes removed.
std::optional<std::string> os_version_in(std::string_view text);
std::optional<std::string> os_version(const std::filesystem::path& file = "/etc/os-release");

// The last `count` lines of a file, read from at most its last 256 KiB
// (a partial first line dropped), bad bytes replaced, each line masked;
// none when the file cannot be read.
std::optional<std::vector<std::string>> tail(const std::filesystem::path& file, std::size_t count);
// A log line with every space link's fragment, the text after "/v/" up to
// white space, put out of sight: it carries the space's key.
std::string masked(std::string_view line);

}  // namespace tarnwick::feedback
