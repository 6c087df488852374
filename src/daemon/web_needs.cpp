// Seams that the local web server calls into areas not built yet.

#include "daemon/agents.hpp"
#include "daemon/sync_touch.hpp"

namespace tarnwick::daemon {

Result<void> note_act(Daemon&, const Principal&, std::string_view, std::string_view, bool) {
    return seam("the log of an agent's acts is kept by the agent server, not built yet");
}

Result<void> touched(Daemon&, std::string_view, Republish, Push) {
    return seam("carrying a change to a space's other copies needs the sync engine, not built yet");
}

}  // namespace tarnwick::daemon
