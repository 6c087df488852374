#pragma once
// An agent's ask that a space be opened to another tier: made the daemon's
// one pending claim for the person to answer, or granted at once to an
// agent the person lets share; and whether people may ask to join a space.
// Blocking; call on the blocking pool.

#include <string_view>

#include "model/space.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Whether the ask now waits for the person. "a space is kept to its owner
// by the owner alone" for `own`; the refusals of `space_written`; "home is
// its owner's alone"; not pending when the space already has the tier or
// the agent shares; "the keeper is being asked about something else right
// now" while another current claim waits; "the keeper said not now — ask
// again in a few minutes" after a no to this same ask, until it lapses.
Result<bool> ask_access(Daemon& d, std::string_view agent, std::string_view address, space::Tier tier);
struct AccessAsk;
// The person's yes to an ask: the space takes the tier; with `always` the
// agent shares from then on (the row "agents" is written back even when it
// has gone meanwhile); tells "spaces".
Result<void> answer_access(Daemon& d, std::string_view agent, const AccessAsk& ask, bool always);
// Turns asks to join the space on ("settings/requests" = "on") or off (the
// row deleted); either way only for a manager of the space ("turning
// requests on takes the manager role"). Tells "spaces".
Result<void> set_requests(Daemon& d, std::string_view address, bool on);

}  // namespace tarnwick::daemon
