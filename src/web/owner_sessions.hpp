#pragma once
// The owner's routes on the sessions of a space: adding one (a library
// frame, a copy kept in the space, or a folder), renaming and dropping one,
// reading its logs, and the actions on one session (run, pin, unpin,
// reload, logs, and hosting by several devices). Thin: each takes the
// principal the router attached, reads its path words and body, and runs
// its daemon work on the blocking side.

#include "web/handler_table.hpp"

namespace tarnwick::web {

// The ways of this file by name: owner_add_session, owner_session_title,
// owner_drop_session, owner_session_logs, owner_session_action and
// owner_session_action_logs.
HandlerTable owner_sessions_handlers();

}  // namespace tarnwick::web
