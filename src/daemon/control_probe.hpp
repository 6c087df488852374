#pragma once
// Reaching a profile's control socket (`control.sock` in its folder) as a
// client: the connection alone, and whether a daemon answers there. The
// daemon asks it of the other profiles of its data root; the command line
// and the tray build their requests on it (`app/control.hpp`).
//
// Blocking system calls, any thread; no state.

#include <filesystem>

#include "util/result.hpp"

namespace tarnwick::control {

// A connected stream's file descriptor, or the system's error.
Result<int> connect(const std::filesystem::path& folder);
// Whether a connection succeeds; it is closed at once.
bool is_live(const std::filesystem::path& folder);

}  // namespace tarnwick::control
