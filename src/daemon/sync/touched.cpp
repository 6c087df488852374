// What a touch of a space sets off belongs to the sync engine, which later
// work builds.

#include "daemon/sync/touched.hpp"

namespace tarnwick::daemon {

Result<void> touched(Daemon&, std::string_view, Republish, Push) {
    return seam("carrying a change to a space's other copies needs the sync engine, not built yet");
}

}  // namespace tarnwick::daemon
