#pragma once
// AI agents the person lets in: an agent's knock on the control socket
// (a code once admitted, else one question put to the person), admitting,
// revoking and the agents' sessions, the acts their owner-API requests
// leave, and the agents page's view.
//
// Any thread; they block on the vault's disk write. The vault's lock is
// held across each read-modify-write of the row "agents"; the question
// slot has its own lock and the acts theirs; no two are held together.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/admitted.hpp"
#include "daemon/principal.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;
struct AccessAsk;

// A one-time owner code when the agent is admitted; none while the person
// is being asked; or the refusal: the name rule, the device's sentence on
// a device of someone's account, "the keeper is being asked about
// something else right now", "the keeper said not now — ask again in a few
// minutes" while the no to its question is younger than the window.
Result<std::optional<std::string>> agent_knock(Daemon& d, std::string_view agent);

// The admitted agents, from the vault row "agents".
Result<agents::Admitted> admitted_agents(Daemon& d);

// Admits the agent, or moves its `last_used` to now.
Result<void> allow_agent(Daemon& d, std::string_view agent);

// Sets the agent's `shares` (when it is admitted); the row is written
// back even when it is not.
Result<void> let_share(Daemon& d, std::string_view agent);

// Records one owner-API request of an agent's principal; the oldest of
// `agents::k_acts_kept` goes.
void note_act(Daemon& d, const Principal& principal, std::string_view method, std::string_view path, bool allowed);
std::vector<agents::Act> acts(Daemon& d);

// The agents page: acts, admitted agents with their sessions, the AI
// clients' entries, an entry for another client, the pending question and
// this profile's server name.
Result<json> agents_view(Daemon& d);

// Takes the agent out of the vault row "agents": whether it was there.
// Its sessions and codes end in both cases.
Result<bool> revoke_agent(Daemon& d, std::string_view name);

// The agent's live owner sessions: (whole seconds since it began, whole
// seconds since its last use).
std::vector<std::pair<std::uint64_t, std::uint64_t>> sessions_of(Daemon& d, std::string_view name);

// Ends every owner session and unexchanged sign-in code of the agent; it
// stays admitted.
Result<void> end_sessions_of(Daemon& d, std::string_view name);

}  // namespace tarnwick::daemon
