#pragma once
// Who visits this device's door right now, through the owner API. The list
// is the daemon's (daemon/views.hpp); this route only answers it.

#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// GET /owner/api/visitors: 200 {"visits": [...]}.
void owner_visitors(const Site& site, Respond respond);

// The ways of this file by name.
HandlerTable owner_visitors_handlers();

}  // namespace tarnwick::web
