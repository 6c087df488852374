#pragma once
// What the person hands out and keeps through the owner API: the live
// badge kept alive and cancelled with the invitation links, the answers to
// those waiting on the badge, the waiting list's seen mark, and bookmarks.
// The work and the topics it tells are the daemon's (daemon/invites/,
// daemon/people/); these read the path words and bodies and map the
// failures. The list of open invitations is in owner_invite_routes.

#include <string>

#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// POST /owner/api/invites/{id}: 204 once the held badge of that id is
// marked shown; 404 when none is held (a lapsed one is closed first).
void owner_live_shown(const Site& site, std::string raw_id, Respond respond);
// DELETE /owner/api/invites/{id}: the badge of that id closed, else the
// invitation row of that id removed (204); 404 when neither stands.
void owner_cancel_invite(const Site& site, std::string raw_id, Respond respond);
// POST /owner/api/invites/{id}/asks/{did} {"accept"}: 204 once the one
// still waiting is answered; 404 when nobody of that identity waits there.
void owner_live_decide(const Site& site, Request&& request, std::string raw_id, std::string raw_did,
                       Respond respond);
// PUT /owner/api/waiting/seen: 204; the mark moves to now when it was
// earlier.
void owner_seen(const Site& site, Respond respond);

// GET /owner/api/bookmarks: 200 the bookmarks, newest first, each with the
// `open` link of this device's local server.
void owner_bookmarks(const Site& site, Respond respond);
// POST /owner/api/bookmarks {"link", "name"}: 200 the bookmark kept (the
// one kept before for the same link).
void owner_bookmark(const Site& site, Request&& request, Respond respond);
// DELETE /owner/api/bookmarks/{id}: 204 whether or not one stood.
void owner_drop_bookmark(const Site& site, std::string raw_id, Respond respond);

// The ways of this file by name.
HandlerTable owner_links_handlers();

}  // namespace tarnwick::web
