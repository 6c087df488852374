/*
 * Handles an agent's wish to change a space's tier, and the switch for requests to join a space.
 * An ask is refused, found needless, granted at once to an agent that shares, or put in the single
 * pending-claim slot, which agents knocking for admission use too. The slot is read and replaced
 * under its own mutex, and waiters are woken after that is released. A yes ends in
 * `answer_access`, by whichever way it came, and that writes the tier.
 */
#include "daemon/access_asks.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "daemon/agents.hpp"
#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "util/json.hpp"
#include "util/notify.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

// Whether the person lets this agent change a tier without asking.
Result<bool> agent_shares(Daemon& d, std::string_view agent) {
    // An agent that is not admitted simply does not share; only a failed read of the row is an
    // error.
    const agents::Admitted admitted = TRY(admitted_agents(d));
    const auto found = admitted.find(std::string(agent));
    return found != admitted.end() && found->second.shares;
}

}  // namespace

// The tier is written first, so if the space refuses it the agent gains no lasting right to share.
Result<void> answer_access(Daemon& d, std::string_view agent, const AccessAsk& ask, bool always) {
    SpaceFields fields;
    fields.tier = ask.tier;
    TRY(set_space(d, ask.space, fields));
    if (always) TRY(let_share(d, agent));
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

Result<bool> ask_access(Daemon& d, std::string_view agent, std::string_view address, space::Tier tier) {
    if (tier == space::Tier::own) return fail(ErrorKind::invalid, "a space is kept to its owner by the owner alone");
    const KeptSpace kept = TRY(space_written(d, address));
    if (kept.record.home) return fail(ErrorKind::invalid, "home is its owner's alone");
    // Settled before the slot is touched: an ask that would change nothing neither bothers the
    // person nor displaces another claim.
    if (kept.record.tier == tier) return false;
    const AccessAsk ask{std::string(address), kept.record.name, tier};
    if (TRY(agent_shares(d, agent))) {
        // The agent shares already, so there is nothing lasting to record, and false tells the
        // caller that nobody needs to be waited for.
        TRY(answer_access(d, agent, ask, false));
        return false;
    }
    ClaimSlot& slot = d.caches().pending_claim;
    {
        // Held from the look at the old claim to the writing of the new one, so two asks at once
        // cannot both find the slot free.
        std::lock_guard lock(slot.mutex);
        const auto now = d.env().steady_now();
        // A claim that has reached its time limit counts as none and is overwritten below,
        // answered or not.
        if (slot.claim && now - slot.claim->at < k_claim_pending) {
            const PendingClaim& held = *slot.claim;
            // The whole ask must match: the same agent wanting another tier for the same space is
            // asking something else, and conflicts while the first is undecided.
            const bool same = held.agent && held.did == agent && held.ask == ask;
            if (held.decision == Decision::undecided) {
                if (same) return true;
                return fail(ErrorKind::conflict, "the keeper is being asked about something else right now");
            }
            // A no blocks only its own repeat. A different ask, or the same one after an earlier
            // yes, goes on to replace the decided claim.
            if (same && held.decision == Decision::no)
                return fail(ErrorKind::conflict, "the keeper said not now — ask again in a few minutes");
        }
        PendingClaim made;
        made.did = std::string(agent);
        made.ask = ask;
        made.at = now;
        made.agent = true;
        slot.claim = std::move(made);
        ++slot.generation;
    }
    slot.changed.notify_all();
    d.claim_changed().notify_waiters();
    tell_changed(d, "agents", std::nullopt);
    return true;
}

Result<void> set_requests(Daemon& d, std::string_view address, bool on) {
    const std::string me = d.user_did();
    const auto manages = [&me](const roles::MemberList& roster) {
        return std::any_of(roster.members.begin(), roster.members.end(), [&](const roles::Member& m) {
            return m.did == me && (m.role == roles::Role::admin || m.role == roles::Role::owner);
        });
    };
    // A space served here keeps its roster in line with its rows, and its
    // door admits by it: read there, the owners' signatures are not checked
    // again on every switch.
    const auto live = live_space(d, address);
    // Without a live space the roster comes from `space_members` instead; the same test, admin or
    // owner, applies to both.
    const bool manager = live ? live->access->roster.read(manages) : manages(space_members(d, address));
    if (!manager) return fail(ErrorKind::forbidden, "turning requests on takes the manager role");
    TRY(write_row_as(d, address, "settings/requests", on ? std::optional<std::string_view>("on") : std::nullopt,
                     std::nullopt));
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon
