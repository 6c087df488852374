/*
 * Builds the owner's entry link, with the minted bootstrap value after the "#", a part browsers do
 * not send to the server.
 */
#include "daemon/devices/devices.hpp"

#include "daemon/caches.hpp"
#include "daemon/console.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/offers.hpp"
#include "daemon/owner.hpp"

namespace tarnwick::daemon {

std::string pair_url(Daemon& d, std::string_view go, Principal principal) {
    std::string url = d.public_base() + "/owner/enter";
    url += pair_query(go);
    return url + "#" + mint_bootstrap_for(d, std::move(principal));
}

}  // namespace tarnwick::daemon
