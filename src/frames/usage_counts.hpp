#pragma once
// How often the person's frame sessions are opened on this device: one
// entry per usage key ("<space address>/<session id>"), the per-day counts
// of the last 30 days, and the file `usage.json` in the profile folder that
// keeps them. The counts never leave this device.
//
// Pure values on a clock handed in (Unix seconds), plus `load` and `save`,
// which block on the disk. No lock of its own: the daemon keeps one
// `Usage` behind its read-write lock (daemon/frames/usage_counts.hpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frames/library.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::usage {

inline constexpr std::string_view k_file_name = "usage.json";
inline constexpr std::uint64_t k_day_seconds = 86'400;
// A day counts towards `opens30` while day + 30 > today.
inline constexpr std::uint64_t k_window_days = 30;
// A larger `usage.json` is not read: 30 days of counts for some twenty
// thousand sessions fit well inside it.
inline constexpr std::size_t k_file_max = 16u << 20;

// The counts of one usage key.
struct Entry {
    std::uint64_t opens = 0;
    std::uint64_t first = 0;  // Unix seconds of the first counted opening, 0 before it
    std::uint64_t last = 0;   // Unix seconds of the latest
    // (day number, opens that day), in increasing day order, inside the window.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> days;

    bool operator==(const Entry&) const = default;
};

using Entries = std::map<std::string, Entry, std::less<>>;
using SessionPairs = std::vector<std::pair<std::string, std::string>>;

// "<address>/<session>".
std::string key_of(std::string_view address, std::string_view session);
// Whether `day` is inside the window of `today` (both day numbers).
bool in_window(std::uint64_t day, std::uint64_t today);

// The file's content: one object of entries. Missing members read as 0 or
// no days, members of other names are ignored; anything else that does not
// read as an entry refuses the whole text.
Result<Entries> parse(std::string_view text);
// Compact, each entry's members as `opens`, `first`, `last`, `days`.
std::string text_of(const Entries& entries);

class Usage {
public:
    // `<profile>/usage.json` as read; a missing file is an empty record.
    // A file that cannot be read or understood prints
    // "usage.json: <why>; opens are not counted until it is moved aside"
    // and gives an empty record that is never saved. Never fails.
    static Usage load(const std::filesystem::path& profile, Env& env = Env::system());

    // Counts one opening of `key` at `now`, dropping its days outside the window.
    void note(std::string_view key, std::uint64_t now);
    // Drops the key's entry, if it has one.
    void forget(std::string_view key);
    // Replaces the file whole; writes nothing (and succeeds) while the file
    // that was loaded is kept untouched.
    // Its bytes are `text_of(entries())`.
    Result<void> save(const std::filesystem::path& profile, Env& env = Env::system());

    // The key's summary at `now`; the empty one for a key never counted.
    Summary summary(std::string_view key, std::uint64_t now) const;
    // The summaries of these sessions' keys added up: the latest `last`,
    // the earliest `first`.
    Summary fold(const SessionPairs& pairs, std::uint64_t now) const;

    const Entries& entries() const { return entries_; }
    // True when the file was there but did not read.
    bool not_saved() const { return not_saved_; }

private:
    Entries entries_;
    // Each entry's text as the last save wrote it; dropped when it changes.
    std::map<std::string, std::string, std::less<>> written_;
    bool not_saved_ = false;
};

}  // namespace tarnwick::usage
