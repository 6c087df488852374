#pragma once
// AI agents admitted by the person, as far as this build has them: the
// knock an agent's server makes through the control socket. A seam until
// the agent server is built.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/principal.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// A one-time owner code when the agent is admitted; none while the person
// has not decided; or the refusal. Seam: the agent server is not built yet.
Result<std::optional<std::string>> agent_knock(Daemon& d, std::string_view agent);

// Records one act of an agent under /owner/api/ (method, path, whether it
// was allowed) in the log of its last acts. Seam: as above.
Result<void> note_act(Daemon& d, const Principal& principal, std::string_view method, std::string_view path,
                      bool allowed);

}  // namespace tarnwick::daemon
