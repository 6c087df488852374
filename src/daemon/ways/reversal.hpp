#pragma once
// Connection reversal, the daemon's side: answering a door that asked with
// HAIL.BACK to be reached directly, and this device's running door as an
// offer of a connection back needs it.
//
// `hail_back` returns at once (its connection is opened on the blocking
// pool); `back_door` reads the door's slot under its mutex and the served
// map under its own. Any thread.

#include <string_view>

#include "door/back.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Opens and holds a direct connection to the door with that certificate
// hash, over its device's direct ways among the space's door rows; once per
// hash in a minute (`Caches::called_back`). An empty hash, a repeat within
// the minute, no direct way or no key for the space opens nothing; a
// failure to connect is dropped.
void hail_back(Daemon& d, std::string_view address, std::string_view hash);

// The running door here for a space it serves: its hash text, its back
// proofs and its serving the other way. "no door runs here", "<address> is
// not served here".
Result<door::BackDoor> back_door(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
