// The profile record changed under its lock, and the person's other devices
// told of changes made here.

#include "daemon/daemon.hpp"
#include "daemon/own_rows/own_rows.hpp"

namespace tarnwick::daemon {

Result<void> edit_keeper(Daemon& d, const std::function<void(keeper::Keeper&)>& change) {
    TRY(d.change_keeper(change));
    tell_my_devices(d);
    return {};
}

Result<void> edit_keeper_quietly(Daemon& d, const std::function<void(keeper::Keeper&)>& change) {
    return d.change_keeper(change);
}

}  // namespace tarnwick::daemon
