#pragma once
// Invitations through the owner API: minting a link to one of the person's
// spaces, the invitations received, and accepting or declining one. The
// minting at the home, the keeping of received invitations and the joining
// are the daemon's; these read the body, map the role and shape the answer.

#include <expected>
#include <string>

#include "model/roles.hpp"
#include "util/json.hpp"
#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// The bodies they read are `invite_role`'s and `DecideReq` (web/body.hpp).

// POST /owner/api/spaces/{address}/invite {"role"}: 200 {"id", "link",
// "role"}.
void owner_invite(const Site& site, std::string address, Request&& request, Respond respond);
// GET /owner/api/invitations: 200, the invitations received.
void owner_invitations(const Site& site, Respond respond);
// POST /owner/api/invitations/{address} with a `DecideReq`: 200 null.
void owner_invitation_decide(const Site& site, std::string address, Request&& request, Respond respond);

// The ways of this file by name.
HandlerTable owner_invitations_handlers();

}  // namespace tarnwick::web
