#pragma once
// The person's named pointers from the owner's clients: the list, the
// published things a pointer may lead to, one set under its folded name,
// one dropped. Setting checks the name rule before
// it asks the live-link check whether the pointer leads to something a
// space publishes. The daemon's work runs on the site's blocking side.

#include <string>

#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// GET pointers: 200 {"pointers", "site"}; never fails.
void owner_pointers(const Site& site, Respond respond);
// GET pointers/targets: 200 [{space, space_name, target, url}].
void owner_pointer_targets(const Site& site, Respond respond);
// PUT pointers/{name} Pointer: 200 {"name", "pointers"}.
void owner_set_pointer(const Site& site, Request&& request, std::string raw_name, Respond respond);
// DELETE pointers/{name}: 204.
void owner_drop_pointer(const Site& site, std::string raw_name, Respond respond);

// The ways of this file by name.
HandlerTable owner_pointers_handlers();

}  // namespace tarnwick::web
