/*
 * Keeps the record of admitted agents, lets new ones knock, and ends their access. The admitted
 * agents live in one vault row, changed by reading it, editing it and writing it back under the
 * vault's lock. A knock from an admitted agent yields a bootstrap string; another one puts a
 * question in the pending-claim slot shared with tier asks, and the agent knocks again to learn
 * the outcome. Revoking removes the agent from the row, then ends its sessions and unused
 * bootstraps. The view gathers all of this, with the recent acts, as JSON.
 */
#include "daemon/agents.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "agents/clients.hpp"
#include "agents/entries.hpp"
#include "daemon/caches.hpp"
#include "daemon/claim_slot.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/owner.hpp"
#include "release/managed.hpp"
#include "util/notify.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {

namespace {

constexpr std::string_view k_row = "agents";

// The rows read and written with the vault's lock held by the caller.
Result<agents::Admitted> read_admitted(Daemon& d) {
    const json row = TRY(d.vault().json<json>(k_row));
    return agents::admitted_from(row);
}

// Replaces the row for all agents at once. If the lock were let go between the read and this
// write, a change made meanwhile to another agent would be lost.
Result<void> write_admitted(Daemon& d, const agents::Admitted& admitted) {
    return d.vault().put_json(k_row, agents::to_json(admitted));
}

// The grant must match as well as the name, so a principal that carries an agent's name under
// another grant is not counted as that agent's.
bool names(const Principal& principal, std::string_view agent) {
    return principal.grant == Grant::agent && principal.agent && *principal.agent == agent;
}

// Cut to whole seconds, 1.9 s giving 1; a negative span gives 0 rather than wrapping to a huge
// number.
std::uint64_t whole_seconds(Duration elapsed) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The waiting agent question of the slot, while it counts.
std::optional<PendingClaim> waiting_agent(Daemon& d) {
    ClaimSlot& slot = d.caches().pending_claim;
    std::lock_guard lock(slot.mutex);
    if (!slot.claim || !slot.claim->agent || slot.claim->decision != Decision::undecided) return std::nullopt;
    // The same limit as in `agent_knock` and `ask_access`: a question they would overwrite as
    // lapsed is no longer shown either.
    if (d.env().steady_now() - slot.claim->at >= k_claim_pending) return std::nullopt;
    return slot.claim;
}

}  // namespace

Result<agents::Admitted> admitted_agents(Daemon& d) {
    // The lock ends with the call, so the result may be out of date at once. To change the row,
    // read it again under a lock that also covers the write.
    std::lock_guard lock(d.vault_lock());
    return read_admitted(d);
}

Result<void> allow_agent(Daemon& d, std::string_view agent) {
    std::lock_guard lock(d.vault_lock());
    agents::Admitted admitted = TRY(read_admitted(d));
    const std::uint64_t now = now_secs(d);
    // A new agent starts with both times at now and without sharing. One already there keeps its
    // creation time and its sharing, and only its last use moves.
    const auto [at, fresh] = admitted.try_emplace(std::string(agent), agents::Agent{now, now, false});
    if (!fresh) at->second.last_used = now;
    return write_admitted(d, admitted);
}

Result<void> let_share(Daemon& d, std::string_view agent) {
    std::lock_guard lock(d.vault_lock());
    agents::Admitted admitted = TRY(read_admitted(d));
    // An agent that has gone from the row is not added back by this.
    if (const auto found = admitted.find(std::string(agent)); found != admitted.end()) found->second.shares = true;
    return write_admitted(d, admitted);
}

// Three outcomes: a bootstrap string for an admitted agent, an empty optional while the person is
// being asked, and an error for a refusal.
Result<std::optional<std::string>> agent_knock(Daemon& d, std::string_view agent) {
    if (!agents::agent_name_ok(agent)) return fail(ErrorKind::invalid, std::string(agents::k_agent_name_rule));
    // A device's code would be empty: refused before the person is asked.
    if (d.is_device()) return fail(ErrorKind::forbidden, std::string(k_no_room_of_its_own));
    const agents::Admitted admitted = TRY(admitted_agents(d));
    if (admitted.contains(std::string(agent))) {
        TRY(allow_agent(d, agent));
        tell_changed(d, "agents", std::nullopt);
        Principal principal;
        principal.agent = std::string(agent);
        principal.grant = Grant::agent;
        return std::optional<std::string>(mint_bootstrap_for(d, std::move(principal)));
    }
    ClaimSlot& slot = d.caches().pending_claim;
    {
        std::lock_guard lock(slot.mutex);
        const auto now = d.env().steady_now();
        if (slot.claim && now - slot.claim->at < k_claim_pending) {
            const PendingClaim& held = *slot.claim;
            // Only the name is compared, not what is asked: while this agent's ask about a tier is
            // undecided, its knock reports waiting and leaves that ask in place.
            if (held.agent && held.did == agent) {
                if (held.decision == Decision::undecided) return std::optional<std::string>{};
                if (held.decision == Decision::no)
                    return fail(ErrorKind::conflict, "the keeper said not now — ask again in a few minutes");
                // A yes to this agent that no longer holds: revoked since.
            } else if (held.decision == Decision::undecided) {
                return fail(ErrorKind::conflict, "the keeper is being asked about something else right now");
            }
        }
        // No `ask` is set, which marks this as a question about admission; the view then gives
        // null for it.
        PendingClaim made;
        made.did = std::string(agent);
        made.at = now;
        made.agent = true;
        slot.claim = std::move(made);
        // Counted up under the mutex together with the new claim, so the number and the claim it
        // belongs to change as one.
        ++slot.generation;
    }
    slot.changed.notify_all();
    d.claim_changed().notify_waiters();
    tell_changed(d, "agents", std::nullopt);
    return std::optional<std::string>{};
}

void note_act(Daemon& d, const Principal& principal, std::string_view method, std::string_view path, bool allowed) {
    agents::Act act{now_secs(d), principal.agent.value_or(""), std::string(method), std::string(path), allowed};
    d.caches().acts.with([&](std::deque<agents::Act>& kept) {
        // Makes room before adding, so the oldest act goes first: with room for three, a, b, c and
        // then d leaves b, c, d.
        if (kept.size() >= agents::k_acts_kept) kept.pop_front();
        kept.push_back(std::move(act));
    });
}

std::vector<agents::Act> acts(Daemon& d) {
    // Copied out first, so callers go through the acts without holding up `note_act`.
    const auto kept = d.caches().acts.copy();
    return {kept.begin(), kept.end()};
}

// Pairs of elapsed seconds, not clock times: first since the session was created, then the age its
// entry reports. A session created 90 seconds ago starts with 90.
std::vector<std::pair<std::uint64_t, std::uint64_t>> sessions_of(Daemon& d, std::string_view name) {
    const Instant now = d.env().steady_now();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& live : d.owner().sessions.entries())
        if (names(live.value.principal, name))
            out.emplace_back(whole_seconds(now - live.value.created), whole_seconds(live.age));
    return out;
}

Result<void> end_sessions_of(Daemon& d, std::string_view name) {
    d.owner().sessions.retain([name](const std::string&, const OwnerSession& s) { return !names(s.principal, name); });
    // Bootstraps not yet used go too; left behind, one could still be traded for a session after
    // the agent's sessions were ended.
    d.owner().bootstrap.retain([name](const std::string&, const Principal& p) { return !names(p, name); });
    return {};
}

Result<bool> revoke_agent(Daemon& d, std::string_view name) {
    bool was = false;
    {
        // The block lets go of the vault's lock before the sessions are ended. The row goes first,
        // so a later knock no longer finds the agent admitted while its sessions are being closed.
        std::lock_guard lock(d.vault_lock());
        agents::Admitted admitted = TRY(read_admitted(d));
        was = admitted.erase(std::string(name)) > 0;
        if (was) TRY(write_admitted(d, admitted));
    }
    // Done even when the agent was not in the row, to clear sessions that outlived it; the result
    // still tells only whether the row had it.
    TRY(end_sessions_of(d, name));
    return was;
}

Result<json> agents_view(Daemon& d) {
    // Each part is read under its own lock, so the view is not one single moment: an agent listed
    // here may be revoked before its sessions are read.
    const agents::Admitted admitted = TRY(admitted_agents(d));
    json listed = json::array();
    for (const auto& [name, agent] : admitted) {
        json sessions = json::array();
        for (const auto& [started, last] : sessions_of(d, name))
            sessions.push_back(json{{"last", last}, {"started", started}});
        listed.push_back(json{{"created", agent.created},
                              {"label", agents::label_of(name)},
                              {"last_used", agent.last_used},
                              {"name", name},
                              {"sessions", std::move(sessions)},
                              {"shares", agent.shares}});
    }
    json done = json::array();
    for (const agents::Act& act : acts(d)) done.push_back(agents::to_json(act));
    // Stays null unless a question is undecided and within its time; an answered claim still in
    // the slot is not shown.
    json pending = nullptr;
    if (const auto question = waiting_agent(d)) {
        json ask = nullptr;
        if (question->ask)
            ask = json{{"name", question->ask->name},
                       {"space", question->ask->space},
                       {"tier", space::to_string(question->ask->tier)}};
        pending = json{{"ask", std::move(ask)}, {"label", agents::label_of(question->did)}, {"name", question->did}};
    }
    const std::string profile = d.profile_name();
    // Stays null when there is no launcher for the profile or no entry could be made; the rest of
    // the view is still returned.
    json entry = nullptr;
    if (const auto program = release::launcher(profile))
        if (auto made = agents::entry(*program, d.user_did(), "custom-mcp")) entry = std::move(*made);
    return json{{"acts", std::move(done)},
                {"agents", std::move(listed)},
                {"clients", agents::clients_view(profile)},
                {"entry", std::move(entry)},
                {"pending", std::move(pending)},
                {"server", agents::server_name(profile)}};
}

}  // namespace tarnwick::daemon
