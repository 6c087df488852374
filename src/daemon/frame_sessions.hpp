#pragma once
// Frame sessions as spaces at run time call them: whether a session draws
// its space, starting a space's sessions and the frames that draw it,
// waking them, finding a session's frame source, adding a session and
// stopping a space's frames. Each is a seam until frame sessions are built;
// callers take a seam's error as "nothing started" and say nothing of it.
//
// Blocking where built (frame starts go through the compute lock).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "model/space.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
struct FrameRun;
}  // namespace tarnwick::door

namespace tarnwick::daemon {

class Daemon;

// Whether the session's frame is found and presents a space, the home or
// the control room. Seam: frame sessions are not built yet.
Result<bool> draws(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                   const space::Space& record, const space::Session& session);
// Starts a session on this device: its run, or none. Seam: as above.
Result<std::shared_ptr<door::FrameRun>> start_session(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                                      const std::filesystem::path& folder,
                                                      const space::Session& session);
// Starts the session that draws the space with that frame: its run, or
// none. Seam: as above.
Result<std::shared_ptr<door::FrameRun>> start_drawer(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                                     const std::filesystem::path& folder, std::string_view frame);
// Starts the keeper's default frame for spaces as the drawer when it is
// another than the space's own: its run, or none. Seam: as above.
Result<std::shared_ptr<door::FrameRun>> start_own_default(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                                          const std::filesystem::path& folder,
                                                          const space::Space& record);
// Tells the frame runtime of every session of the space that runs here
// again. Seam: as above.
Result<void> wake_sessions(Daemon& d, const std::shared_ptr<door::LiveSpace>& live);

// Where a session's frame comes from: its folder, and whether it is a
// static frame hosted by one device at a time (what a mirror may copy).
struct SessionSource {
    std::filesystem::path folder;
    bool multihost = false;
    bool static_frame = false;
};
// The library folder of the session's frame, or the space folder's path
// for a session with a path. Seam: as above.
Result<SessionSource> session_source(Daemon& d, const std::filesystem::path& folder, const space::Session& session);

// Adds a session of a library frame to the space; the space's view.
// Seam: as above.
Result<json> add_session(Daemon& d, std::string_view address, std::string_view frame, std::string_view title);
// Stops the code of the space's sessions. Seam: as above (no frame code
// runs in this build).
Result<void> stop_frames(Daemon& d, std::string_view address, const space::Space& record);

// Stops the sessions of the space whose frame changed on disk since they
// started (the sync pass asks after each space). Seam: as above.
Result<void> stop_changed(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
