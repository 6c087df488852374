#pragma once
// The person's frames library from the owner API: the listing (with the
// catalogs' offers on asking), a shipped frame copied, a folder adopted in
// place or from a space, and the catalog sources listed, added, removed and
// fetched again. Thin: each takes the principal the router attached, reads
// its body or query here and runs its daemon work on the blocking side.

#include "web/handler_table.hpp"
#include "web/library_bodies.hpp"

namespace tarnwick::web {

// The ways of this file by name: owner_tools, owner_copy_tool,
// owner_adopt_tool, owner_catalogs, owner_set_catalog,
// owner_refresh_catalogs.
HandlerTable owner_library_handlers();

}  // namespace tarnwick::web
