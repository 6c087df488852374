/*
 * chat_say uses neither argument; the call only returns what seam gives.
 */
#include "daemon/sync/follow_seams.hpp"

namespace tarnwick::daemon {

Result<void> chat_say(Daemon&, std::string_view) {
    return seam("a chat's exchange with the other person's home needs chats, not built yet");
}

}  // namespace tarnwick::daemon
