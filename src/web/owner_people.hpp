#pragma once
// The person's people through the owner API: the address book and cards,
// following and followers, knocks, and blocked and set-aside people. The
// work and the topics it tells are the daemon's (daemon/people/people.hpp);
// these read the path words, queries and bodies and map the failures.

#include <string>

#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// GET /owner/api/book: 200 [{did, name}] in the rows' order.
void owner_book(const Site& site, Respond respond);
// POST /owner/api/book {"did", "name"}: renames or removes a contact, or
// follows anyone else under the name; 200 the book.
void owner_book_set(const Site& site, Request&& request, Respond respond);
// GET /owner/api/people/{did}/card: 200 {card, photo}, else 404.
void owner_person_card(const Site& site, std::string raw_did, Respond respond);

// GET /owner/api/following: 200 the follow list.
void owner_following(const Site& site, Respond respond);
// PUT (follow) or DELETE (unfollow) /owner/api/following/{did}: 200 the
// follow list afterwards.
void owner_follow(const Site& site, bool follow, std::string raw_did, Respond respond);
// POST /owner/api/following/{did}/read: 200 what the read found; 404 for
// someone not followed.
void owner_read_followed(const Site& site, std::string raw_did, Respond respond);
// GET /owner/api/followers?offset&limit: 200 {people, today, total}.
void owner_followers(const Site& site, const Request& request, Respond respond);

// GET /owner/api/knocks: 200 the knocks, newest first.
void owner_knocks(const Site& site, Respond respond);
// POST /owner/api/knock {"to", "text"}: 200 {}; 504 when their home could
// not be reached, else 400 with the refusal's words.
void owner_knock(const Site& site, Request&& request, Respond respond);
// DELETE /owner/api/knocks/{did}: 204.
void owner_dismiss_knock(const Site& site, std::string raw_did, Respond respond);

// GET /owner/api/blocked: 200 the block rows, newest first.
void owner_blocked(const Site& site, Respond respond);
// PUT /owner/api/blocked/{did}: 204 once blocked and swept.
void owner_block(const Site& site, std::string raw_did, Respond respond);
// DELETE /owner/api/blocked/{did}: 204.
void owner_unblock(const Site& site, std::string raw_did, Respond respond);
// PUT (aside) or DELETE (back) /owner/api/aside/{did}: 204.
void owner_aside(const Site& site, bool aside, std::string raw_did, Respond respond);

// The ways of this file by name.
HandlerTable owner_people_handlers();

}  // namespace tarnwick::web
