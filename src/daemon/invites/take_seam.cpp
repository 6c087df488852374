// Taking an invitation at the inviter's home, a seam until that is built.

#include "daemon/invites/invites.hpp"

namespace tarnwick::daemon {

Result<json> take_invite(Daemon&, std::string_view) {
    return seam("taking an invitation belongs to invitations and live links, which are not built yet");
}

}  // namespace tarnwick::daemon
