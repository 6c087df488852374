#pragma once
// What the follow-up of a local change calls in areas built beside it:
// the nudges and the one exchange of a replica (sync over ways), and a
// chat's exchange with the other person's home (chats). Seams until those
// land; the follow-up treats a seam as nothing done, never as success.
//
// Blocking: from the blocking pool.

#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Nudges every other door of the space that has a door row.
Result<void> nudge_doors(Daemon& d, std::string_view address);
// For a chat space: exchanges the chat with the other person's home.
Result<void> chat_say(Daemon& d, std::string_view address);
// One quiet exchange of a replica kept here: the error text its sync
// state held before, and the exchange's result.
std::pair<std::string, Result<void>> exchange_for_touch(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
