#pragma once
// Settling chat spaces at start, before any space is opened: own chat
// spaces that name nobody get `with` from their roster, and a chat held
// only as a copy of someone else's space becomes an own chat space, its
// message table moved over and the copy forgotten.
//
// Blocking (the disk, the stores); run on the blocking pool, inside the
// start, while no chat space is open. Failures are lines on standard error.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

void settle_chats(Daemon& d);

// Moves the chat table ("messages.chat") of the copy's folder into the
// target's. When the target has no table yet, the copy's log and then its
// meta file are renamed over; when it has one, the copy's messages are
// merged into it, and the copy's files are removed only once every message
// of theirs is held (or superseded) there: the target's messages are never
// replaced and the copy's never dropped. A failure leaves the copy's table
// where it was (merged messages are held twice, which the next merge passes
// over).
Result<void> move_chat_table(const std::filesystem::path& copy, const std::filesystem::path& target,
                             Env& env = Env::system());

// The identities of the person's contacts heard online now (presence).
Result<std::vector<std::string>> online_contacts(Daemon& d);
// Pushes the pending messages of every chat with that person, one chat
// after the other. Seam: mail and chats are not built yet.
Result<void> push_chats_to(Daemon& d, std::string_view did);
// One exchange of a chat space with the other person's doors. Seam: mail
// and chats are not built yet.
Result<void> chat_exchange(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
