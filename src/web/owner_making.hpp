#pragma once
// Frames made and rewritten from the owner API: a frame made in the library
// or in a space (or one kept in a space changed) from posted files, a
// stored zip adopted, a library frame's source read and written back, and
// any library frame's icon. Thin: each takes the principal the router
// attached, reads its body or query here and runs its daemon work on the
// blocking side.

#include "web/handler_table.hpp"
#include "web/making_bodies.hpp"

namespace tarnwick::web {

// The ways of this file by name: owner_make, owner_adopt_zip,
// owner_tool_files, owner_set_tool_files, owner_tool_icon.
HandlerTable owner_making_handlers();

// The icon's answer headers beside its type: an icon may come from a
// stranger's catalog and is answered on the owner's origin, so no script,
// no fetch and no sniffing another type out of it.
inline constexpr std::string_view k_icon_policy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

}  // namespace tarnwick::web
