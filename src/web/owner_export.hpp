#pragma once
// GET /owner/api/export/{tool}: a built-in prompt for an outside AI tool,
// {"prompt", "tool"}, or 404 "no prompt for that tool" as plain text. Every
// grant may read it; it does not use the daemon.

#include <string_view>

#include "web/handler_table.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

// The answer for a tool word as it stands in the path (percent-escaped).
Response owner_export(std::string_view raw_tool);

HandlerTable owner_export_handlers();

}  // namespace tarnwick::web
