// The live invite at this home: minting, the lazy lapse, peeks, redeems,
// waits and the owner's answers; and the asking side's list of live
// invites asked at other homes with the task that waits on each.

#include <thread>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "model/keeper.hpp"
#include "substrate/text.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {

namespace {

constexpr std::string_view k_live_closed = "this live invite is closed";

// The badge's answers name the person as the door shows them.
json live_from(Daemon& d) { return json{{"from", d.user_did()}, {"from_name", d.display().name}, {"live", true}}; }

bool held_is(const LiveSlot& slot, std::string_view hash) { return slot.invite && slot.invite->hash == hash; }

}  // namespace

// The badge operations below enter here, and the lapse is applied on entry: an unreported badge
// stays in the slot until the next opening closes it. The returned slot carries the lock until it
// is destroyed or unlocked. `slot_mutex` is not recursive, so a thread holding one slot must not
// open another.
LiveSlot live_open(Daemon& d) {
    LiveInvites& live = d.live_invites();
    LiveSlot slot{std::unique_lock(live.slot_mutex), live.slot};
    if (slot.invite && live_lapsed(*slot.invite, d.env().steady_now())) live_close_held(d, slot);
    return slot;
}

// The caller must hold the slot. It is emptied and the hash recorded under that one lock, so a
// peek that finds the badge gone also finds its hash in `last_closed`. One hash is remembered;
// closing a further badge overwrites it.
void live_close_held(Daemon& d, LiveSlot& slot) {
    if (!slot.invite) return;
    std::optional<LiveInvite> taken = std::exchange(slot.invite, std::nullopt);
    {
        LiveInvites& live = d.live_invites();
        const std::lock_guard closed(live.closed_mutex);
        live.last_closed = taken->hash;
    }
    tell_changed(d, "invites", std::nullopt);
}

// The code leaves only in the returned link. The slot keeps its hash, and later calls hash the
// code they are given to compare.
Result<json> mint_live(Daemon& d) {
    const auto home = home_link(d);
    if (!home) return fail(ErrorKind::invalid, "a live invite is answered at your home, and this profile has none");
    const std::string code = hail::random_hex(12);
    const std::string hash = invite_hash(code);
    {
        LiveSlot slot = live_open(d);
        // `live_open` closes only a lapsed badge; this closes a current one too, so people still
        // waiting on the old code read "closed".
        live_close_held(d, slot);
        // The steady clock times the lapse, unmoved by changes to the system time; the wall clock,
        // cut to whole seconds, is for the list.
        slot.invite = LiveInvite{hash, {}, d.env().steady_now(), d.env().now_ms() / 1000};
    }
    tell_changed(d, "invites", std::nullopt);
    return json{{"id", hash}, {"link", invitation_link(home->first, home->second, code)}, {"live", true}};
}

bool live_close(Daemon& d, std::string_view id) {
    LiveSlot slot = live_open(d);
    if (!held_is(slot, id)) return false;
    live_close_held(d, slot);
    return true;
}

// A lapsed badge can't be revived: `live_open` closes it first, so the id no longer matches. A
// report 60 s after the last one restarts the minute; one after 61 s returns false.
bool live_keep_shown(Daemon& d, std::string_view id) {
    LiveSlot slot = live_open(d);
    if (!held_is(slot, id)) return false;
    slot.invite->clock = d.env().steady_now();
    return true;
}

std::optional<json> live_listed(Daemon& d) {
    LiveSlot slot = live_open(d);
    if (!slot.invite) return std::nullopt;
    return live_entry(*slot.invite);
}

// Three outcomes: the sender's name for the current code, a refusal for the code closed last, and
// an empty optional, not an error, for a code unknown here.
Result<std::optional<json>> live_peek(Daemon& d, std::string_view code) {
    const std::string hash = invite_hash(code);
    {
        LiveSlot slot = live_open(d);
        if (held_is(slot, hash)) {
            // Released early because the answer needs nothing from the slot.
            slot.lock.unlock();
            return std::optional<json>(live_from(d));
        }
    }
    LiveInvites& live = d.live_invites();
    const std::lock_guard closed(live.closed_mutex);
    if (live.last_closed == hash) return fail(ErrorKind::forbidden, std::string(k_live_closed));
    return std::optional<json>();
}

Result<json> live_redeem(Daemon& d, std::string_view code, std::string_view caller, std::string_view card) {
    if (caller == d.user_did()) return fail(ErrorKind::forbidden, "that is your own badge");
    const std::string hash = invite_hash(code);
    // The name is read before the slot is taken: a card's signature check
    // is not work to do under it.
    const std::string name = card_name(caller, kept_card(card), "");
    {
        LiveSlot slot = live_open(d);
        if (!held_is(slot, hash)) return fail(ErrorKind::forbidden, std::string(k_live_closed));
        // A repeated redeem (`Joined::again`) gets the same answer as a first one, so a caller may
        // retry.
        const Joined joined = join_live(*slot.invite, caller, card, name, d.env().now_ms() / 1000);
        if (joined == Joined::full) return fail(ErrorKind::forbidden, std::string(k_live_closed));
    }
    tell_changed(d, "invites", std::nullopt);
    json answer = live_from(d);
    answer["state"] = "waiting";
    return answer;
}

// Polling leaves the badge's clock alone, so askers can't keep a badge open. The card goes out
// only once the caller is accepted.
json live_wait(Daemon& d, std::string_view code, std::string_view caller) {
    const std::string hash = invite_hash(code);
    std::string state;
    {
        LiveSlot slot = live_open(d);
        state = held_is(slot, hash) ? std::string(live_state_of(*slot.invite, caller)) : "closed";
    }
    json answer{{"state", state}};
    if (state == "accepted") {
        answer["from"] = d.user_did();
        answer["from_name"] = d.display().name;
        const auto own = own_card(d);
        answer["card"] = own ? json(own->first.to_json()) : json(nullptr);
    }
    return answer;
}

bool live_decide(Daemon& d, std::string_view id, std::string_view did, bool accept) {
    std::optional<LiveAsk> settled;
    {
        LiveSlot slot = live_open(d);
        if (!held_is(slot, id)) return false;
        // `settle_live` hands back a copy, so the contact can be kept after the slot is released.
        // A second decision on the same person finds nobody waiting and returns false.
        settled = settle_live(*slot.invite, did, accept);
    }
    if (!settled) return false;
    if (accept) keep_contact(d, settled->did, settled->card, settled->name);
    tell_changed(d, "invites", std::nullopt);
    return true;
}

// ---- the asking side ----

void live_asked(Daemon& d, std::string_view link, std::string_view code, std::string_view from,
                std::string_view from_name) {
    // The ask takes its daemon as a parameter and captures nothing: it runs on a detached thread,
    // which may outlast `d`.
    live_asked_with(d, Asked{std::string(link_before_code(link)), std::string(code), std::string(from),
                             std::string(from_name), d.env().now_ms() / 1000},
                    [](Daemon& held, const std::string& home, const std::string& line) {
                        return ask_at_home(held, line, home, "");
                    });
}

void live_asked_with(Daemon& d, Asked asked, LiveWaitAsk ask) {
    {
        LiveInvites& live = d.live_invites();
        const std::lock_guard list(live.asked_mutex);
        // Listed before the thread starts, so `asked_done` has an entry to remove. This is a copy;
        // the original moves into the thread.
        live.asked.push_back(asked);
    }
    tell_changed(d, "invitations", std::nullopt);
    // The wait sleeps most of its life: a thread of its own rather than one
    // of the blocking pool's, holding the daemon only while it asks.
    std::thread([weak = d.me(), &env = d.env(), asked = std::move(asked), ask = std::move(ask)] {
        wait_on_live(weak, env, asked, ask);
    }).detach();
}

// Sleeps before each ask, so the first goes out about 2 s after the start. The daemon is locked
// only after the sleep and let go each round, so a sleeping wait doesn't keep it alive; `env` is a
// plain reference and must outlive the thread.
void wait_on_live(const std::weak_ptr<Daemon>& weak, Env& env, const Asked& asked, const LiveWaitAsk& ask) {
    const auto start = env.steady_now();
    const std::string line = "INVITE.WAIT " + asked.code;
    while (env.steady_now() - start < k_live_wait_for) {
        env.sleep_for(k_live_poll);
        const auto held = weak.lock();
        if (!held) return;
        const auto answer = ask(*held, asked.link, line);
        // A failed ask is retried until 600 s have passed. An answer that can't be read or has no
        // state ends the wait, as "declined" and "closed" do.
        if (!answer) continue;
        const auto read = parse_json(*answer);
        const json* state = read && read->is_object() && read->contains("state") ? &(*read)["state"] : nullptr;
        if (state && *state == "waiting") continue;
        if (state && *state == "accepted") {
            const json& card = (*read).contains("card") ? (*read)["card"] : json(nullptr);
            const json& name = (*read).contains("from_name") ? (*read)["from_name"] : json(nullptr);
            // The contact is kept under the identity stored with the ask, whatever `from` the
            // answer names.
            keep_contact(*held, asked.from, to_compact(card), name.is_string() ? name.get<std::string>() : "");
        }
        asked_done(*held, asked.code);
        return;
    }
    if (const auto held = weak.lock()) asked_done(*held, asked.code);
}

// Removes by code, and an absent code is harmless. The list is unlocked before the change is told.
void asked_done(Daemon& d, std::string_view code) {
    {
        LiveInvites& live = d.live_invites();
        const std::lock_guard list(live.asked_mutex);
        std::erase_if(live.asked, [&](const Asked& a) { return a.code == code; });
    }
    tell_changed(d, "invitations", std::nullopt);
}

std::vector<json> asked_listed(Daemon& d) {
    LiveInvites& live = d.live_invites();
    const std::lock_guard list(live.asked_mutex);
    std::vector<json> out;
    out.reserve(live.asked.size());
    for (const auto& asked : live.asked) out.push_back(asked_entry(asked));
    return out;
}

}  // namespace tarnwick::daemon
