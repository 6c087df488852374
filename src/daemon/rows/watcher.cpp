#include "daemon/rows/watcher.hpp"

namespace tarnwick::daemon {

Result<void> apply_renderer(Daemon&, std::string_view) {
    return seam("the frame that draws a space is put into effect by the row watcher, which is not built yet");
}

}  // namespace tarnwick::daemon
