#pragma once
// The owner's spaces: the list, a new space, one space's view, the spaces
// joined from other people, the owner's waiting list, and an own space's
// sync state. Each takes its principal before it runs (the site's
// `with_principal`), then its path parameters raw and its body; its daemon
// work runs on the site's blocking side, and it answers from there.
// Failures go through `owner_err`.

#include <string>

#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// GET /owner/api/spaces: 200, an array of space views; never fails.
void owner_spaces(const Site& site, Respond respond);
// POST /owner/api/spaces {"name"}: 200, the new space's view.
void owner_new_space(const Site& site, Request&& request, Respond respond);
// GET /owner/api/spaces/{address}: 200, the view of the own space or copy.
void owner_space(const Site& site, std::string address, Respond respond);
// GET /owner/api/joined: 200, an array of joined-space objects.
void owner_joined(const Site& site, Respond respond);
// GET /owner/api/waiting: the owner's waiting list.
void owner_waiting(const Site& site, Respond respond);
// GET /owner/api/spaces/{address}/sync: 200 {"replicas", "status"} of an
// own space, read without asking any other device.
void owner_space_sync(const Site& site, std::string address, Respond respond);

// The ways of this file by name.
HandlerTable owner_spaces_handlers();

}  // namespace tarnwick::web
