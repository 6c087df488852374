#pragma once
// The verbs through which a visitor signs in and the person's own devices
// fetch keys and seats from each other. Each runs on the request's task
// after the gate admitted it; none keeps state of its own.

#include "door/gate.hpp"

namespace tarnwick::door {

Reply verb_hello(Asked& asked);
Reply verb_key_current(Asked& asked);
// KEY.DATA and KEY.RESTARTING: a device of the person that does not hold
// the identity asks for its data key, or says it is about to restart.
Reply verb_key_tap(Asked& asked);
Reply verb_seat(Asked& asked);
Reply verb_library(Asked& asked);
Reply verb_hail_back(Asked& asked);

// 503 "this space is not managed here": the profile is stopping.
Reply not_managed();

}  // namespace tarnwick::door
