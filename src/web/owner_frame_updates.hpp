#pragma once
// The frames whose catalog offers a newer copy, and updating one of them
// from the owner's clients. The daemon work runs on the blocking side.

#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// GET updates: 200, the list of updates on offer; the empty list when the
// listing fails.
void owner_updates(const Site& site, Respond respond);
// POST frames/update {id, consent}: 200, the update applied; a refusal of
// consent is 409 with what the frame asks, other failures their text.
void owner_update(const Site& site, Request&& request, Respond respond);

// The ways of this file by name.
HandlerTable owner_frame_updates_handlers();

}  // namespace tarnwick::web
