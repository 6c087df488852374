// Space addresses as ways name them.

#include "daemon/ways/ways.hpp"

namespace tarnwick::daemon {

Result<std::string> address_of_index(Daemon&, std::uint64_t) {
    return seam("space keys are kept by the area of ways, doors and seats, which is not built yet");
}

}  // namespace tarnwick::daemon
