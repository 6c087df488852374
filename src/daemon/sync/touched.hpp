#pragma once
// What the device sync engine is told when something of a space changed
// here, so that the change reaches the space's other copies.

#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Which follow-ups a touch asks for.
enum class Republish : bool { no = false, yes = true };
enum class Push : bool { no = false, yes = true };

// Records the touch and, when none is pending for the space, starts the
// debounced follow-up. Returns at once. Seam: the sync engine is not built.
Result<void> touched(Daemon& d, std::string_view address, Republish republish, Push push);
// `touched` with both follow-ups, for a write that has already succeeded:
// a failure is said on standard error ("<address>: touched: <error>"),
// except that the sync engine not being built is no news.
void touch(Daemon& d, std::string_view address);

// Republishes the space's signed record when its door rows changed which
// of the person's other devices it lists (`refresh_others.cpp`); nothing
// for a space this device does not publish. Blocking: it waits for the
// push to the relays; never fails.
Result<void> refresh_others(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
