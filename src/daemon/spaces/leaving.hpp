#pragma once
// Pausing a space on this device or resuming it, forgetting it here, and
// leaving it on every device of the person. An own space is paused by its
// record's `online` flag and closed or opened; a copy by its `paused` flag
// and taken down or served again. The home never goes offline and is never
// forgotten or left; a trial space is never switched.
//
// Blocking; call on the blocking pool. Pausing or leaving a copy holds its
// exchange turn throughout, so that no exchange of that space runs while
// its copy is switched or removed; pausing or forgetting an own space does
// not take it.

#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Pauses (or resumes) the space here: for an own space its view after, for
// a copy {"address", "online"}. "your home stays open: it is where your
// other devices come in", "a trial space is never online; Stop ends a
// look", "this device did not join <address>".
Result<ordered_json> pause_here(Daemon& d, std::string_view address, bool pause);
// Marks an own space online (or not) and opens (or closes) it; its view.
// The home is never taken offline and a trial space never put online.
Result<ordered_json> set_online(Daemon& d, std::string_view address, bool online);
// Forgets the space on this device: an own space is taken down and its
// folder removed ("your home is not something to forget"); a copy is taken
// down, its folder removed and its key dropped from the joined list ("home
// is never left").
Result<void> leave_here(Daemon& d, std::string_view address);
// `leave_here`, then the person's own rows that make their other devices
// forget it too; a failure of those is said ("me: leaving <address>:
// <error>") and the space is gone here only.
Result<void> leave(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
