// Page messages to a live space's watchers.

#include "daemon/daemon.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"

namespace tarnwick::daemon {

Result<void> push_page_message(const std::shared_ptr<door::LiveSpace>& space, std::string_view message) {
    if (!space) return {};
    auto rows = space->rows->lock();
    rows->push_from("daemon", message, std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon
