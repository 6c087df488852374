#include "daemon/live_links.hpp"

namespace tarnwick::daemon {

Result<std::string> livelink_target(Daemon&, std::string_view, std::string_view) {
    return seam("live links belong to the area of invitations and live links, which is not built yet");
}

}  // namespace tarnwick::daemon
