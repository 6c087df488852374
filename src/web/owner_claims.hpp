#pragma once
// The pending claim from the owner's clients (the room and the tray): what
// waits for the person's answer (a device's claim, a tap for a data key, an
// agent's ask) and the answer itself. The daemon's work runs on the
// blocking side; refusals go through `owner_err`.

#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// GET claim: null, or {about, agent, ask, daemon, did, looks_like, mark,
// shared_only, tap}.
void owner_claim(const Site& site, Respond respond);
// POST claim {accept, always?, mine?}: 200 {did} (null when nothing was
// pending).
void owner_claim_decide(const Site& site, Request&& request, Respond respond);

// The ways of this file by name.
HandlerTable owner_claims_handlers();

}  // namespace tarnwick::web
