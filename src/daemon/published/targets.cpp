#include "daemon/published/targets.hpp"

#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/published/things.hpp"
#include "daemon/spaces/spaces.hpp"

namespace tarnwick::daemon {

json published_links(Daemon& d, std::string_view address, const space::Space& record,
                     const space::Published& published, const std::optional<space::RecordKey>& record_key,
                     const std::vector<space::SessionRow>& sessions) {
    return published_links_of(address, record, published, record_key, sessions, d.user_did());
}

PublishedMap install_published(door::LiveSpace& live, PublishedMap targets) {
    PublishedMap old = live.published.write([&](PublishedMap& map) { return std::exchange(map, targets); });
    bool dropped = false;
    for (const auto& [address, list] : old)
        if (!targets.contains(address)) dropped = true;
    // Connections confined to an address no longer served end on the notice.
    if (dropped) live.notice();
    return old;
}

}  // namespace tarnwick::daemon
