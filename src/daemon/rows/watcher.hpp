#pragma once
// What the row watcher of a live space does for callers outside it. The
// watcher itself comes with its own work; until then these are seams.

#include <string_view>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Puts into effect which frame draws the space and refreshes its seats,
// then tells "spaces". Seam: the row watcher is not built yet.
Result<void> apply_renderer(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
