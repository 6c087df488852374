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

// The role an invitation is minted at, from `InviteReq`'s `role` text
// exactly: "" (or absent) and "viewer", "collaborator", "admin"; any other
// text, "owner" and other letter cases included, 400 "<text> is not a role
// to invite someone at".
std::expected<roles::Role, Response> invite_role(const json& body);

// An answer to an invitation: `accept` required; `always` and `mine`
// false when absent, read and not used here.
struct DecideReq {
    bool accept = false;
    bool always = false;
    bool mine = false;
};
std::expected<DecideReq, Response> decide_req(const json& body);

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
