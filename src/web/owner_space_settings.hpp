#pragma once
// A space's settings, its access tier, and leaving or resetting a space.
// Each takes its principal first (the site's `with_principal`), then its
// path parameters raw and its body; the daemon work runs on the site's
// blocking side. Failures go through `owner_err`.

#include <string>

#include "daemon/principal.hpp"
#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// PUT /owner/api/spaces/{address} with a `SpacePatch`: 200, the space's
// view. An agent's or the home grant's `tier` is refused 403 before
// anything; then renderer, media, colour and picture, and the name,
// description, hours and tier, each step's rows kept when a later refuses.
void owner_set_space(const Site& site, daemon::Principal principal, std::string address, Request&& request,
                     Respond respond);
// PUT /owner/api/spaces/{address}/access {"tier"}: 200, the space's view.
void owner_access(const Site& site, std::string address, Request&& request, Respond respond);
// POST /owner/api/spaces/{address}/access/ask {"tier"}: 200 {"pending",
// "tier"}; 400 "only an agent asks; set it with PUT access" for a caller
// that is no named agent.
void owner_access_ask(const Site& site, daemon::Principal principal, std::string address, Request&& request,
                      Respond respond);
// POST /owner/api/spaces/{address}/online {"on"}: 200, what `pause_here`
// gives; the paused act is then written into the home, or deleted.
void owner_online(const Site& site, std::string address, Request&& request, Respond respond);
// POST /owner/api/spaces/{address}/on_demand {"on"}: 204.
void owner_on_demand(const Site& site, std::string address, Request&& request, Respond respond);
// PUT /owner/api/spaces/{address}/requests {"on"}: 204.
void owner_requests(const Site& site, std::string address, Request&& request, Respond respond);
// POST /owner/api/joined/{address}/leave: 200 {"left": address}; 404 "not a
// space joined here" for one of the person's own spaces.
void owner_leave(const Site& site, std::string address, Respond respond);
// POST /owner/api/spaces/{address}/{action}: `leave` and `forget` 204,
// `rotate` 200 with the view; any other word 404 empty, calling nothing.
void owner_space_action(const Site& site, std::string address, std::string action, Respond respond);

// The ways of this file by name.
HandlerTable owner_space_settings_handlers();

}  // namespace tarnwick::web
