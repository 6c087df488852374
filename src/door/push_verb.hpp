#pragma once
// PUSH: a short text signal from a signed-in member to whoever watches now,
// never stored: to a frame session's pages (`f:`), to the people present in
// the space ("~here") or to a table's watchers ("t/<table>"). A signed push
// is marked by its signature for five minutes, so that it is taken once,
// and passed on to the space's other doors.
//
// Runs on the request's thread after the gate. The limiter, the first-push
// marks and the presence map each hold their own lock for their step only;
// a store's guard is held only for its broadcast. A refusal tells nobody.

#include "door/gate.hpp"

namespace tarnwick::door {

// The limiter's burst and refill per second, per visitor.
inline constexpr double k_push_burst = 60;
inline constexpr double k_push_refill = 20;

Reply verb_push(Asked& asked);

}  // namespace tarnwick::door
