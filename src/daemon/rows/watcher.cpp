#include "daemon/rows/watcher.hpp"

namespace tarnwick::daemon {

Result<void> apply_renderer(Daemon&, std::string_view) {
    return seam("the frame that draws a space is put into effect by the row watcher, which is not built yet");
}

}  // namespace tarnwick::daemon

namespace tarnwick::daemon {

Result<void> watch_rows(Daemon&, Broadcast<store::Op>::Receiver, std::weak_ptr<door::LiveSpace>) {
    return seam("a live space's rows are watched by the row watcher, which is not built yet");
}

Result<void> note_on_demand(Daemon&, std::string_view) {
    return seam("the doors that keep a space are noted by the row watcher, which is not built yet");
}

}  // namespace tarnwick::daemon
