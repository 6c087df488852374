#pragma once
// The pure steps of an ask to join: reading the asker's body, which other
// ask rows a new one pushes out, and the bound of asks one peer group may
// leave at one door in an hour.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace tarnwick::daemon {

// The asker's line and name, in characters (Unicode scalar values).
inline constexpr std::size_t k_ask_text_chars = 140;
inline constexpr std::size_t k_ask_name_chars = 80;
// A new ask keeps this many of the other askers' rows, the newest.
inline constexpr std::size_t k_ask_rows_kept = 199;
// One asker's request is kept once a day.
inline constexpr std::uint64_t k_ask_once_secs = 86'400;
// Every ask is a row each member keeps, and identities cost nothing: one
// peer group leaves at most this many asks at one door in an hour.
inline constexpr std::size_t k_asks_per_group = 5;
inline constexpr std::chrono::seconds k_ask_group_window{3600};

// The name and line of an ask, each trimmed of white space at both ends;
// a body that is not a JSON object, and members that are not text, read
// as empty.
struct AskBody {
    std::string name;
    std::string text;
};
// None when the line is over 140 characters, the name over 80, or either
// holds a control character (or is not UTF-8).
std::optional<AskBody> read_ask_body(std::string_view body);

// The row's `at` when it is a non-negative whole number.
std::optional<std::uint64_t> ask_at(const json& value);

// The askers whose rows go when a new ask is kept: of the others' rows
// (identity, value), all but the `k_ask_rows_kept` newest by `at` (none
// counts as 0); among equal `at`, the earlier in the list stays.
std::vector<std::string> asks_pushed_out(const std::vector<std::pair<std::string, json>>& others);

// How many asks each peer group left at each door within the window.
class AskFlood {
public:
    // Counts one more ask of `group` at `door` at `now`, unless the group
    // already left `k_asks_per_group` there within the window; whether it
    // may leave this one.
    bool admit(std::string_view door, std::string_view group, std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>, std::less<>> seen_;
};

}  // namespace tarnwick::daemon
