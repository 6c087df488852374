#pragma once
// `tray.json` in the data root: the tray's shared record. The daemon reads
// only `active`, the profile the tray last made active (a profile name or a
// "did:dht:" identity); the rest of the record belongs to the updates.
//
// Synchronous; reads one small file on the calling thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::daemon {

struct Tray {
    std::optional<std::string> active;

    // A missing, unreadable or malformed file gives the defaults.
    static Tray load(const std::filesystem::path& folder);
    // The reading of the file's text (the fuzz target's entry).
    static Tray parse(std::string_view text);
};

}  // namespace tarnwick::daemon
