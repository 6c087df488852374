#pragma once
// The verbs the door answers from its own state.

#include "door/gate.hpp"

namespace tarnwick::door {

Reply verb_me(Asked& asked);
Reply verb_cap_current(Asked& asked);
Reply verb_door_back(Asked& asked);

}  // namespace tarnwick::door
