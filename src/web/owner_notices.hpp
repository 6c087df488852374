#pragma once
// Desktop notices through the owner API: the switch, a flag of this
// device's own `profile.json`. The work and its "me" topic are the
// daemon's (daemon/people/people.hpp); the announce layer tells
// "os_notify" after a success.

#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// PUT /owner/api/os_notify {"on"}: 204 once the flag is written and the
// told mark moved.
void owner_os_notify(const Site& site, Request&& request, Respond respond);

// The ways of this file by name.
HandlerTable owner_notices_handlers();

}  // namespace tarnwick::web
