#pragma once
// AI agents admitted by the person, as far as this build has them: the
// knock an agent's server makes through the control socket, the agents
// page's view, an AI client's configuration entry, and ending an agent's
// access. Seams until the agent server is built.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/principal.hpp"
#include "util/json.hpp"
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

// The agents page: the admitted agents, the pending claim, the recent acts,
// this profile's entry name and each known AI client's state. Seam.
Result<json> agents_view(Daemon& d);

// Removes the admitted agent from the vault entry "agents"; true when one
// was removed. Its sessions and codes end in both cases. Seam.
Result<bool> revoke_agent(Daemon& d, std::string_view name);

// Ends every owner session and unredeemed sign-in code of the agent; it
// stays admitted. Seam.
Result<void> end_sessions_of(Daemon& d, std::string_view name);

}  // namespace tarnwick::daemon

namespace tarnwick::agents {

// Writes this profile's entry into the AI client's configuration file (or
// takes it out, with `remove`) and answers the file's path. Seam.
Result<std::filesystem::path> install(std::string_view client, std::string_view profile, std::string_view did,
                                      bool remove);

}  // namespace tarnwick::agents
