#pragma once
// The owner's chat routes: the chats kept here with their unread counts,
// starting (or finding) the chat with a person, opening a chat in the
// person's chat frame, and muting one. Thin: each takes the principal the
// router attached, reads its path word and body, and runs its daemon work
// on the blocking side.

#include "web/handler_table.hpp"

namespace tarnwick::web {

// The ways of this file by name: owner_chats, owner_chat_with,
// owner_open_chat, owner_quiet_chat.
HandlerTable owner_chats_handlers();

}  // namespace tarnwick::web
