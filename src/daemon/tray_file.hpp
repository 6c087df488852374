#pragma once
// `tray.json` in the data root: the tray's shared record. The daemon reads
// `active`, the profile the tray last made active (a profile name or a
// "did:dht:" identity), and the update state: whether checks are allowed,
// when the last one succeeded and the release it found on offer.
//
// Synchronous; reads one small file on the calling thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarnwick::daemon {

// A release on offer, as the last check found it.
struct Available {
    std::string version;  // required
    std::string notes;
    std::string pub_date;
    std::string url;        // required
    std::string signature;  // required
};

struct Tray {
    std::optional<std::string> active;
    bool check = true;
    std::uint64_t checked = 0;  // seconds since the Unix epoch
    std::optional<Available> available;

    // A missing, unreadable or malformed file gives the defaults, as does a
    // known key of the wrong type or an offer missing a required key (null
    // reads as absent). An offer not newer than this build is dropped.
    static Tray load(const std::filesystem::path& folder);
    // The reading of the file's text, the offer kept whatever its version.
    static Tray parse(std::string_view text);
    // The same as `load` reads it: an offer not newer than this build
    // dropped (the fuzz target's entry).
    static Tray of_text(std::string_view text);
    // {"available": {notes, pub_date, version} or null, "check", "checked"};
    // the offer's url and signature are never shown.
    json public_view() const;
};

// Whether version `a` is newer than `b`: pieces split at '.', '-' and '+',
// each a decimal number (a leading '+' allowed) or -1, the shorter list
// padded with zeros, the first difference deciding.
bool newer(std::string_view a, std::string_view b);

}  // namespace tarnwick::daemon
