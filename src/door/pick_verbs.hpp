#pragma once
// The chooser paths (`/pick`, `/link`, `/copy`, `/relink`, `/reveal`) and
// `POST /move`: a page asks the keeper to pick files or folders of this
// computer, brings the picked ones into the space as links or copies,
// points a link elsewhere, shows a space file on the desktop, or moves a
// file or folder of the space.
//
// `/link`, `/copy` and `/relink` take only what the person picked: the
// body names the chooser by its id, and each path must be one of the
// entries of that chooser's "done" state. A page cannot name any other
// place on this computer.
//
// Request thread (the door's blocking pool); `GET /pick/<id>/wait` blocks
// up to 15 s holding no lock.

#include "door/gate.hpp"

namespace tarnwick::door {

Reply pick_request(Asked& a);
Reply move_request(Asked& a);

}  // namespace tarnwick::door
