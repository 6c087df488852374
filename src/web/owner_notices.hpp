#pragma once
// Desktop notices through the owner API: the switch, a flag of this
// device's own `profile.json`, and the feed the desktop polls. The work
// and its "me" topic are the daemon's (daemon/people/people.hpp); the
// announce layer tells "os_notify" after a switch.

#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// PUT /owner/api/os_notify {"on"}: 204 once the flag is written and the
// told mark moved.
void owner_os_notify(const Site& site, Request&& request, Respond respond);
// GET /owner/api/os_notifications: 200 the waiting items not yet handed
// out as desktop notices, each {"at", "kind", "text"}; `[]` while the flag
// is off. Only the vault's own machine may ask (the path rules).
void owner_os_notifications(const Site& site, Respond respond);

// The ways of this file by name.
HandlerTable owner_notices_handlers();

}  // namespace tarnwick::web
