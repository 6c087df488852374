#pragma once
// The person's own page from the owner's clients: the me view, the default
// frames, the display, the tools (listed, opened on a space, a frame
// removed from the library) and questions to the home's conjure frame.
// Thin: each takes the principal the router attached, reads its body and
// runs its daemon work on the blocking side.

#include <string>

#include "daemon/frames/frames.hpp"
#include "util/result.hpp"

#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// A conjure frame's content type is passed on only as visible ASCII of at
// most this many bytes; anything else goes out as octet-stream.
inline constexpr std::size_t k_passed_type_bytes = 255;
std::string passed_content_type(std::string_view given);
// The ask route's answer: the frame's status when it lies in 100..999, else
// 502; its body unchanged; a failure 502 "conjure: <sentence>".
Response conjure_answer(Result<daemon::ConjureAnswer> asked);

// The ways of this file by name: owner_me, owner_set_default,
// owner_set_display, owner_set_tools, owner_tool_for, owner_remove_tool,
// owner_ask.
HandlerTable owner_you_handlers();

}  // namespace tarnwick::web
