#pragma once
// A space's roster through the owner API: reading it, giving a person a
// role, removing a member, and an Owner stepping down. The daemon work runs
// on the site's blocking side; failures go through `owner_err`.

#include <expected>
#include <string>

#include "daemon/principal.hpp"
#include "model/roles.hpp"
#include "util/json.hpp"
#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// The body it reads is `SpaceMemberReq` (web/body.hpp).

// GET /owner/api/spaces/{address}/members: 200, the roster; [] for an
// address that names no space here.
void owner_space_members(const Site& site, std::string address, Respond respond);
// POST /owner/api/spaces/{address}/members with a `SpaceMemberReq`: 200,
// the roster after the change. The `owner` role from a home or agent
// principal is refused 403 before anything is read. A removal whose link
// reset fails answers 400 saying so; the member row stays deleted.
void owner_set_space_member(const Site& site, daemon::Principal principal, std::string address,
                            Request&& request, Respond respond);

// The ways of this file by name.
HandlerTable owner_members_handlers();

}  // namespace tarnwick::web
