#pragma once
// Asks to join a space through the owner API: whether the space takes them
// and the ones that wait, and answering one with a role or a decline. The
// daemon work runs on the site's blocking side; failures go through
// `owner_err`.

#include <expected>
#include <string>

#include "model/roles.hpp"
#include "util/json.hpp"
#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// The body it reads is `AskAnswer` (web/body.hpp).

// GET /owner/api/spaces/{address}/asks: 200 {"asks": [...], "on": bool};
// {"asks":[],"on":false} for an address that names no space here.
void owner_asks(const Site& site, std::string address, Respond respond);
// POST /owner/api/spaces/{address}/asks/{did} with an `AskAnswer`: 204. An
// accept writes the member, then deletes the ask; a decline, which takes
// the manager role, marks the ask `declined` now.
void owner_answer_ask(const Site& site, std::string address, std::string did, Request&& request,
                      Respond respond);

// The ways of this file by name.
HandlerTable owner_asks_handlers();

}  // namespace tarnwick::web
