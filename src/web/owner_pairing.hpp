#pragma once
// Pairing from the owner's clients: a QR drawing of any text, the pair
// offer of this computer, the browser pairing and the roster. Queries are read with
// `query_once` (a key given twice is 400); the daemon's work runs on the
// blocking side; an offer's refusal answers 503 with its sentence as plain
// text. Every answer is a sorted map but the remote pairing's and the
// remote room's, which keep their records' order.

#include <string_view>

#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// GET qr?url=: 200 {svg, url}; 400 without `url`.
void owner_qr(const Site& site, const Request& request, Respond respond);
// POST pair?go=: 200 {expires_in, lan, svg, url}.
void owner_pair(const Site& site, const Request& request, Respond respond);
// POST pair/browser[?back]: 200 {expires_in, resolvable (with back), url}.
void owner_pair_browser(const Site& site, const Request& request, Respond respond);
// POST remote-pair: 200 {url, svg, mark, expires_in, resolvable, reachable};
// the link's refusal through the owner error mapper.
void owner_remote_pair(const Site& site, Respond respond);
// POST pair/take {link}: 200 {mine, name, person} once this profile paired
// and joined the home; the refusal through the owner error mapper.
void owner_pair_take(const Site& site, Request&& request, Respond respond);
// POST remote_room/{on|off}: 200 {on, fixed}; any other word 404 without a
// body; 409 on a server, whose room is always reachable.
void owner_remote_room(const Site& site, std::string_view to, Respond respond);

// Whether a roster request comes from this computer: a loopback peer and a
// `Host` of visible ASCII naming a loopback host. A relayed request has no
// peer and never does.
bool roster_request_is_local(const Request& request);
// GET roster: 200 [owner identity].
void owner_roster_list(const Site& site, Respond respond);
// POST roster {did, about?, mine = true}: 200 {delegation, owners}. Adding
// from elsewhere than this computer only repeats an owner identity (else
// 403); a contact offered as a device answers 409.
void owner_roster(const Site& site, Request&& request, Respond respond);

// The ways of this file by name.
HandlerTable owner_pairing_handlers();

}  // namespace tarnwick::web
