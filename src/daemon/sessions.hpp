#pragma once
// Frame sessions as the row watcher asks for them: starting the frame that
// draws a space, and waking the sessions running in it. Each is a seam
// until frame sessions are built.
//
// Blocking; call on the blocking pool.

#include <filesystem>
#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
struct FrameRun;
}  // namespace tarnwick::door

namespace tarnwick::daemon {

class Daemon;

// Starts the frame that draws the space and gives its run; an error when
// the frame draws no space or does not start. Seam: frame sessions.
Result<std::shared_ptr<door::FrameRun>> start_drawer(Daemon& d, const door::LiveSpace& live,
                                                     const std::filesystem::path& folder, std::string_view frame);
// Tells the frame runtime of every session of the space running here
// again. Seam: frame sessions.
Result<void> wake_sessions(Daemon& d, const door::LiveSpace& live);

}  // namespace tarnwick::daemon
