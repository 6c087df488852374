#pragma once
// The desktop file chooser: one pending question that a page or a frame asks
// (pick files or folders), the desktop tray takes within 3 seconds and shows
// in its picker window, and answers with the chosen paths, each measured
// here. A taken chooser holds off new asks for 600 seconds.
//
// `Chooser` is the slot and its rules, with time given by the caller; one
// std::mutex guards it, held only for each operation's own reads and writes.
// `measure` blocks on the file system: async callers run it on the blocking
// pool.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::pick {

using Instant = std::chrono::steady_clock::time_point;

// How long an asked chooser waits for the desktop to take it, and how long a
// taken one holds off the next ask.
inline constexpr std::chrono::seconds k_take_window{3};
inline constexpr std::chrono::seconds k_open_window{600};
// Files above this many bytes count as big.
inline constexpr std::uint64_t k_big_file = 67108864;
// Names a measuring walk looks at per chosen path.
inline constexpr std::uint64_t k_walk_limit = 20000;

enum class PickMode : std::uint8_t { files, dirs, any };

// "files", "dirs", "any"; any other text, in any letter case, is refused.
Result<PickMode> mode_named(std::string_view text);
Result<PickMode> read_mode(std::string_view json_text);
template <std::same_as<json> J>
Result<PickMode> read_mode(const J& value);
std::string_view mode_text(PickMode mode);

// One chosen path as measured.
struct Entry {
    std::string path;
    std::string name;  // the last name, ill-formed UTF-8 replaced; empty when none
    bool dir = false;
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    std::uint64_t big = 0;
    bool more = false;  // the walk stopped at its limit; the counts are partial

    ordered_json serialize() const;
    bool operator==(const Entry&) const = default;
};

// The chooser the desktop shows.
struct Shown {
    std::string id;
    std::string title;
    PickMode mode = PickMode::any;
};

// What the asker sees for a chooser id.
struct PickState {
    enum Kind { waiting, open, done, gone };
    Kind kind = gone;
    std::vector<Entry> entries;  // done only

    ordered_json serialize() const;
};

// Measures one chosen path without following links: a regular file by its
// size; anything else walked as a folder (a chosen link to a folder is read
// through), skipping names that begin with "." and stopping past `limit`
// names. Never fails: what cannot be examined counts nothing.
Entry measure(const std::string& path, std::uint64_t limit = k_walk_limit);

class Chooser {
public:
    // A new chooser replacing the one there was, or "a chooser is already
    // open" while the desktop shows an unanswered one taken less than 600
    // seconds ago.
    Result<std::string> ask(std::string title, PickMode mode, Instant now);
    // The chooser to show, marked taken, when one waits that was asked less
    // than 3 seconds ago.
    std::optional<Shown> take(Instant now);
    // Keeps the measured entries as the answer of the chooser with the id, or
    // "no chooser is waiting for that answer".
    Result<void> answer(std::string_view id, std::vector<Entry> entries);
    PickState state(std::string_view id, Instant now) const;

private:
    struct Pick {
        std::string id;
        std::string title;
        std::optional<std::vector<Entry>> answer;
        Instant asked;
        std::optional<Instant> taken;
        PickMode mode = PickMode::any;
    };

    mutable std::mutex mutex_;
    std::optional<Pick> slot_;
};

}  // namespace tarnwick::pick
