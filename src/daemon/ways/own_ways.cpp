/*
 * Turns the public base, the running door's direct addresses and its relay into the prefixes that
 * `drop_own_ways` matches ways against.
 */
#include "daemon/ways/own_ways.hpp"

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"

namespace tarnwick::daemon {

std::vector<std::string> own_way_prefixes(std::string_view public_base, const std::vector<std::string>& direct_addrs,
                                          const std::optional<std::string>& relay) {
    std::vector<std::string> out;
    out.push_back(std::string(public_base) + "/");
    for (const auto& direct : direct_addrs) out.push_back("wt://" + direct + "/");
    if (relay) {
        std::string_view host = *relay;
        while (host.starts_with("https://")) host.remove_prefix(8);
        while (host.ends_with('/')) host.remove_suffix(1);
        out.push_back("wt://" + std::string(host) + "/");
    }
    return out;
}

std::optional<hail::Executor> own_door(Daemon& d) { return door_facts(d, device_did(d), d.public_base()); }

std::vector<std::string> own_way_prefixes_of(Daemon& d) {
    // One look at the door serves both arguments; with no door running, the public base's prefix
    // is the only one.
    const auto door = own_door(d);
    return own_way_prefixes(d.public_base(), door ? door->direct_addrs : std::vector<std::string>{},
                            door ? door->relay_endpoint() : std::nullopt);
}

}  // namespace tarnwick::daemon
