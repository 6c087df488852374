// What a touch of a space sets off belongs to the sync engine, which later
// work builds.

#include "daemon/sync/touched.hpp"

#include <iostream>

namespace tarnwick::daemon {

Result<void> touched(Daemon&, std::string_view, Republish, Push) {
    return seam("carrying a change to a space's other copies needs the sync engine, not built yet");
}

void touch(Daemon& d, std::string_view address) {
    auto done = touched(d, address, Republish::yes, Push::yes);
    if (!done && done.error().kind != ErrorKind::not_built)
        std::cerr << address << ": touched: " << done.error().message << "\n";
}

}  // namespace tarnwick::daemon
