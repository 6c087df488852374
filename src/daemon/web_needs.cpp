// Seams that the local web server calls into areas not built yet.

#include "daemon/agents.hpp"

namespace tarnwick::daemon {

Result<void> note_act(Daemon&, const Principal&, std::string_view, std::string_view, bool) {
    return seam("the log of an agent's acts is kept by the agent server, not built yet");
}

}  // namespace tarnwick::daemon
