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

Result<void> set_mode(Daemon& d, std::string_view mode) {
    // Byte for byte: the page sends the word, so a near miss is a fault.
    if (mode != "day" && mode != "night" && mode != "system")
        return fail(ErrorKind::invalid, "a mode is day, night or system");
    return edit_keeper(d, [mode](keeper::Keeper& k) {
        if (mode == "system") k.mode.reset();
        else k.mode = std::string(mode);
    });
}

}  // namespace tarnwick::daemon
