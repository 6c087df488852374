#include "daemon/ways/own_ways.hpp"

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/lan_ip.hpp"
#include "util/encoding.hpp"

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

std::optional<hail::Executor> own_door(Daemon& d) {
    std::optional<std::uint16_t> port;
    std::optional<net::CertHash> hash;
    {
        DoorHere& here = d.door_here();
        std::lock_guard slot(here.slot_mutex);
        if (!here.door) return std::nullopt;
        port = here.door->port();
        hash = here.door->certificate().hash();
    }
    hail::Executor door;
    door.device_pk = device_did(d);
    const std::string at = ":" + std::to_string(*port);
    if (auto lan = lan_ip()) door.direct_addrs.push_back(*lan + at);
    if (auto v6 = global_v6()) door.direct_addrs.push_back("[" + *v6 + "]" + at);
    door.cert_hash = base64url_encode(*hash);
    door.relay_url = d.reflector();
    const std::string base = d.public_base();
    if (!base.empty()) door.envelope_base = base;
    return door;
}

std::vector<std::string> own_way_prefixes_of(Daemon& d) {
    const auto door = own_door(d);
    return own_way_prefixes(d.public_base(), door ? door->direct_addrs : std::vector<std::string>{},
                            door ? door->relay_endpoint() : std::nullopt);
}

}  // namespace tarnwick::daemon
