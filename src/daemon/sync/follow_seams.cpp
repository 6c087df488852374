#include "daemon/sync/follow_seams.hpp"

namespace tarnwick::daemon {

Result<void> nudge_doors(Daemon&, std::string_view) {
    return seam("nudging a space's other doors needs the sync over ways, not built yet");
}

Result<void> chat_say(Daemon&, std::string_view) {
    return seam("a chat's exchange with the other person's home needs chats, not built yet");
}

std::pair<std::string, Result<void>> exchange_for_touch(Daemon&, std::string_view) {
    return {std::string(), seam("one exchange of a replica needs the sync over ways, not built yet")};
}

}  // namespace tarnwick::daemon
