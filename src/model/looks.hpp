#pragma once
// What a look (a preview over a copy of some content) names and may take:
// the space and path it copies from, the bounds on that copy, and the
// clamp on a preview's minutes. Pure; no input or output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::space {

// The most files, and the most bytes counted from their sizes, that one
// look copies; both limits themselves are allowed.
inline constexpr std::size_t k_look_files_max = 200;
inline constexpr std::uint64_t k_look_bytes_max = 20'971'520;
// A preview lasts at most this many minutes; a limit of 0 asked is 1.
inline constexpr std::uint32_t k_preview_minutes_max = 60;
inline constexpr std::uint32_t k_preview_minutes_min = 1;

// A file or folder of a space to try a frame on a copy of.
struct LookData {
    std::string space;  // the space's address
    std::string path;   // "/"-separated, as the request gave it

    // An object with the texts `space` and `path`, both required, other
    // keys ignored; or an array of exactly those two texts, space first.
    static Result<LookData> from_value(const json& value);
    // The same from JSON text; a key given twice is refused.
    static Result<LookData> parse(std::string_view text);
    bool operator==(const LookData&) const = default;
};

// The minutes a preview is held to: none is 0 (no limit), 0 is 1, more than
// the most is the most.
std::uint32_t preview_minutes(std::optional<std::uint64_t> asked);

// Nothing when `files` and `bytes` are within the bounds; else "<wire path>
// is too big to try a frame on a copy of: at most 200 files and 20 MB".
Result<void> look_within(std::string_view wire_path, std::size_t files, std::uint64_t bytes);

}  // namespace tarnwick::space
