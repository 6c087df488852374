// The entry points of areas that later work builds: each says plainly what
// is missing (an Error of kind not_built) and is replaced by that work.

#include "daemon/agents.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/published.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tasks.hpp"
#include "daemon/views.hpp"

namespace tarnwick::daemon {

Result<std::optional<std::string>> agent_knock(Daemon&, std::string_view) {
    return seam("AI agents are admitted by the agent server, which is not built yet");
}

Result<json> agents_view(Daemon&) {
    return seam("the agents page's view belongs to the agent server, which is not built yet");
}

Result<bool> revoke_agent(Daemon&, std::string_view) {
    return seam("AI agents are admitted and revoked by the agent server, which is not built yet");
}

Result<void> end_sessions_of(Daemon&, std::string_view) {
    return seam("an agent's sessions are ended by the agent server, which is not built yet");
}

}  // namespace tarnwick::daemon

namespace tarnwick::agents {

Result<std::filesystem::path> install(std::string_view, std::string_view, std::string_view, bool) {
    return seam("the AI clients' configuration entries are written by the agent server, which is not built yet");
}

}  // namespace tarnwick::agents
