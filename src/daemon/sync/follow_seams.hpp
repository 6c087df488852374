#pragma once
// What the follow-up of a local change calls in an area not built yet: a
// chat's exchange with the other person's home (chats). A seam until it
// lands; the follow-up treats it as nothing done, never as success.
//
// Blocking: from the blocking pool.

#include <string_view>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// For a chat space: exchanges the chat with the other person's home.
Result<void> chat_say(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
