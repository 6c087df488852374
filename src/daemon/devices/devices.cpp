#include "daemon/devices/devices.hpp"

#include "daemon/caches.hpp"
#include "daemon/console.hpp"
#include "daemon/daemon.hpp"
#include "daemon/owner.hpp"

namespace tarnwick::daemon {

std::string pair_url(Daemon& d, std::optional<std::string_view> page, Principal principal) {
    std::string url = d.public_base() + "/owner/enter";
    if (page) url += "?go=" + std::string(*page);
    return url + "#" + mint_bootstrap_for(d, std::move(principal));
}

}  // namespace tarnwick::daemon
