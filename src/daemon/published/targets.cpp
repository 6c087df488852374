/*
 * Passes this person's id to the pure link builder, and swaps a live space's published map whole,
 * telling the door when an address goes.
 */
#include "daemon/published/targets.hpp"

#include <algorithm>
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
    PublishedMap old;
    bool dropped = false;
    live.published.write([&](PublishedMap& map) {
        old = std::exchange(map, std::move(targets));
        // After the exchange `map` holds the new targets, so an old key missing there is an
        // address withdrawn: going from {A, B} to {A} sets this, new targets under A alone do not.
        dropped = std::ranges::any_of(old, [&](const auto& entry) { return !map.contains(entry.first); });
    });
    // Connections confined to an address no longer served end on the notice.
    if (dropped) live.notice();
    return old;
}

}  // namespace tarnwick::daemon
