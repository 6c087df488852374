// Until live invites are built, no code is a live invite's, so the door
// looks every code up among the invitations kept.

#include "daemon/invites/invites.hpp"

namespace tarnwick::daemon {

Result<std::optional<json>> live_peek(Daemon&, std::string_view) { return std::optional<json>(); }
Result<json> live_redeem(Daemon&, std::string_view, std::string_view, std::string_view) {
    return seam("live invites are not built yet");
}

}  // namespace tarnwick::daemon
