#pragma once
// "POST /frames": a folder of the space set running as a session, with the
// keeper's signed yes to its server half when the line carries one.
// Request thread, after the gate; see `serve_request` for its locks.

#include <string_view>

#include "door/gate.hpp"

namespace tarnwick::door {

// Whether the line carries the keeper's yes to running `path` as `runtime`
// ("static" or "frame"): the author words `at:` and `sig:` signing the row
// "~run/<path>" with the runtime as its value, by the visitor, who keeps
// this device's copy (an owner of a space kept here, the holder of a copy).
bool said_yes(const Asked& asked, std::string_view path, std::string_view runtime);

Reply verb_post_frames(Asked& asked);

}  // namespace tarnwick::door
