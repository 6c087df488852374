#pragma once
// A frame session's own requests: a method line (GET, PUT, POST, PATCH,
// DELETE) whose path begins "/frames/<session id>". Once the session is
// found and the visitor may open it, the rest of the path picks the route:
// running a folder, removing a session, the space's files as the session's
// own request, a move, the chooser, the frame's icon, the session's static
// files, or the server half of a tandem frame.
//
// Request thread (the door's blocking pool), after the gate: reads files,
// and may block on the daemon (removing a session) and on the server half's
// answer. The space record is read and released at once; nothing of the
// live space is held across a wait.

#include <string_view>
#include <utility>

#include "door/gate.hpp"

namespace tarnwick::door {

// The session id of a "/frames/<id>..." path and the rest after the id,
// query kept ("" when nothing follows the id).
std::pair<std::string_view, std::string_view> frame_rest(std::string_view path);

// Whether a rest without its query is the session's main page: "", "/" or
// "/" and the entry file.
bool main_page(std::string_view rest, std::string_view entry);

// What a tandem session's server half is asked for: the main page as "/",
// its entry and the query; anything else as it came, query kept.
std::string server_path(std::string_view rest, std::string_view entry, bool get);

Reply verb_frame_request(Asked& a);

}  // namespace tarnwick::door
