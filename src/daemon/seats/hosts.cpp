// Hosts of multi-host sessions: which device runs which shared session,
// from the space's offer and host rows.

#include "daemon/seats/seats.hpp"

namespace tarnwick::daemon {

Result<void> settle_hosts(Daemon&, std::string_view) {
    return seam("hosting multi-host sessions needs frame sessions, which are not built yet");
}

}  // namespace tarnwick::daemon
