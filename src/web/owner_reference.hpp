#pragma once
// The frame API reference from the owner's clients: both texts whole, for
// the room's reference page and for agents writing frames.

#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// GET reference: 200 {"api", "more"}, the same bytes on every call.
void owner_reference(const Site& site, Respond respond);

// The ways of this file by name.
HandlerTable owner_reference_handlers();

}  // namespace tarnwick::web
