#pragma once
// The door verbs for a space's local snapshots and its live links, and what
// the door reads of their requests. Request thread, after the gate; no lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/gate.hpp"

namespace tarnwick::door {

// The paths a restore is limited to: the body's "paths" when it is an
// array of strings, else none (the whole snapshot).
std::vector<std::string> restore_paths(std::string_view body);

// What a SNAPSHOT.VERSIONS word asks: a path of the space, percent-decoded,
// and whether it names a folder (ends in "/"). None for a bad escape.
struct VersionsAsked {
    std::string path;
    bool folder = false;
    bool operator==(const VersionsAsked&) const = default;
};
std::optional<VersionsAsked> versions_asked(std::string_view word);

Reply verb_snapshot(Asked& asked);  // the snapshot and live-link verbs

}  // namespace tarnwick::door
