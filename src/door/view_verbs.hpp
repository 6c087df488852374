#pragma once
// The door verbs that show a reader the space and the frames running in it,
// and let the keeper use their tools from another device: the door checks
// who may see a session and who is the keeper; the views, tools and cards
// are built elsewhere. Request thread, after the gate; no lock held across
// a call into another subsystem.

#include "door/gate.hpp"

namespace tarnwick::door {

Reply verb_tools(Asked& asked);        // TOOLS, TOOL.OPEN
Reply verb_frame_view(Asked& asked);   // FRAME.CARD, MANIFEST, FILES, SRC

}  // namespace tarnwick::door
