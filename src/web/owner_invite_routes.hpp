#pragma once
// Being connected by a link, through the owner API: minting a contact
// invitation (or the live invite) and leaving it with someone followed,
// looking into an invitation link, and taking a link. The work is the
// daemon's (daemon/invites/invites.hpp); these read the bodies and map the
// failures.

#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// POST /owner/api/invite {"to", "live"}: 200 {"id", "link"} with "left"
// or "why" when `to` was given; the live invite's object with `live`.
void owner_invite_contact(const Site& site, Request&& request, Respond respond);
// POST /owner/api/invitation {"link"}: 200 what the invitation offers, or
// {"own": true}; 504 when the inviter's home could not be reached.
void owner_peek_invitation(const Site& site, Request&& request, Respond respond);
// POST /owner/api/join {"link", "door"}: 200 what was taken, or
// {"address"} for a plain space link.
void owner_join(const Site& site, Request&& request, Respond respond);

// The ways of this file by name.
// The invitations of this person that still work (the live one first).
void owner_invites(const Site& site, Respond respond);
HandlerTable owner_invite_routes_handlers();

}  // namespace tarnwick::web
