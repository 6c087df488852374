#pragma once
// AI agents admitted by the person, as far as this build has them: the
// knock an agent's server makes through the control socket. A seam until
// the agent server is built.

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// A one-time owner code when the agent is admitted; none while the person
// has not decided; or the refusal. Seam: the agent server is not built yet.
Result<std::optional<std::string>> agent_knock(Daemon& d, std::string_view agent);

}  // namespace tarnwick::daemon
