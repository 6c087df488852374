#pragma once
// The keeper's own door verbs: `DEVICE.CLAIM`, by which a new computer of
// the person's joins at the home's door, and `OWNER`, which carries one
// owner API request over a door line from the person's frames or their
// viewer and runs it through the daemon's own local router (`through`).
//
// Run on the door's blocking pool (as every verb): a code-less claim waits
// up to 25 s for the person's answer, and `OWNER` waits for the router.
// The space record and the frame runs are read under their own locks and
// released before anything is awaited.

#include <string_view>

#include "door/gate.hpp"
#include "door/keeper_asks.hpp"

namespace tarnwick::door {

Reply verb_device_claim(Asked& a);
Reply verb_owner(Asked& a);

// An owner request run through the daemon's local router; the router's
// status, content type and body unchanged.
Reply through(const LiveSpace& live, const OwnerAsk& ask);

// The session-bound routes of the viewer: a reload of a running session of
// this space, a key's use by one, and `GET /keys`.
bool session_route(std::string_view method, std::string_view path, std::string_view address, const LiveSpace& live);

// The route table of the viewer's path, tried in its order: whether the
// person's viewer may send this request through the door of this space.
bool viewer_route(std::string_view method, std::string_view path, const LiveSpace& live, bool own_space);

// An owner request's method and target as the router would take them:
// a method of HTTP token characters, a target of visible ASCII from "/".
bool valid_request(std::string_view method, std::string_view target);

}  // namespace tarnwick::door
