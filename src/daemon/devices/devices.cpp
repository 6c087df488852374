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

Result<void> note_signin(Daemon& d, std::string_view who, std::string_view how) {
    d.caches().note_signin(who, how, clock::now_secs());
    return seam("sign-ins are written out as private rows by the own-rows area, which is not built yet");
}

}  // namespace tarnwick::daemon
