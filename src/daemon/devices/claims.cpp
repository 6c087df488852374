/*
 * Carries one device claim from request to answer through a single shared slot. `open` and `tap`
 * either settle a request at once or park it in the slot; `decide` records the owner's answer
 * under the mutex, carries it out with the mutex released, and has `settle` publish the outcome.
 * `wait` turns the slot's contents into a `ClaimState` for the claimant, and `reply` adds the
 * secrets an accepted one receives. Each change to the slot moves `generation` under the mutex,
 * and the calls through `ClaimCalls` are made without holding it.
 */
#include "daemon/devices/claims.hpp"

#include <algorithm>
#include <cstdio>

#include "model/identity_mark.hpp"
#include "model/space.hpp"
#include "substrate/capability.hpp"
#include "substrate/record_error.hpp"

namespace tarnwick::daemon {

namespace {

constexpr std::string_view k_did_prefix = "did:dht:";

Error refused(std::string sentence) { return Error{ErrorKind::forbidden, std::move(sentence)}; }

using Clock = std::chrono::steady_clock;

// Undecided and younger than 180 whole seconds.
bool pending_at(const PendingClaim& claim, Clock::time_point now) {
    return claim.decision == Decision::undecided && now - claim.at < k_claim_pending;
}

// The state of the did's claim in a slot whose mutex is held. A decided
// claim never lapses; a yes reads waiting until it has been carried out.
ClaimState state_in(const ClaimSlot& slot, std::string_view did, Clock::time_point now) {
    // A claimant whose claim was replaced by another did's reads gone, the same as one that never
    // had a claim.
    if (!slot.claim || slot.claim->did != did) return ClaimState::gone;
    switch (slot.claim->decision) {
        case Decision::undecided: return pending_at(*slot.claim, now) ? ClaimState::waiting : ClaimState::gone;
        case Decision::no: return ClaimState::declined;
        case Decision::yes: return slot.claim->settled ? ClaimState::accepted : ClaimState::waiting;
    }
    return ClaimState::gone;
}

// A restarting row's time: decimal digits, an optional leading "+".
std::optional<std::uint64_t> restart_time(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Nineteen digits at most keep the sum below from overflowing: 9999999999999999999 still fits
    // in 64 unsigned bits, and so does that plus the restart window. The sign is stripped before
    // the count, and a second "+" fails as a non-digit.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return out;
}

}  // namespace

std::string_view to_string(ClaimState state) {
    switch (state) {
        case ClaimState::waiting: return "waiting";
        case ClaimState::accepted: return "accepted";
        case ClaimState::declined: return "declined";
        case ClaimState::gone: return "gone";
    }
    return "gone";
}

bool claim_did_ok(std::string_view did) {
    // The prefix has to open the text here, while `device_address_of` finds it anywhere.
    if (!did.starts_with(k_did_prefix)) return false;
    const auto key = did.substr(k_did_prefix.size());
    return key.size() == 52 && hail::record::decode_pk(key).has_value();
}

std::string_view device_address_of(std::string_view did) {
    // The result is a view into `did` and must not outlive it. The text after the prefix is not
    // checked: "did:dht:abc" gives "abc".
    const auto at = did.find(k_did_prefix);
    return at == std::string_view::npos ? std::string_view{} : did.substr(at + k_did_prefix.size());
}

void ClaimDesk::raise() {
    // Waking is not enough by itself: the predicate in `wait` looks at `generation`, so a change
    // that did not move the counter would go unnoticed until the current slice of waiting ends.
    slot_.changed.notify_all();
    calls_.raised();
}

std::string claim_mark(std::string_view did) {
    if (claim_did_ok(did)) {
        if (auto key = hail::record::decode_pk(did.substr(k_did_prefix.size()))) return mark::of_key(key->bytes());
    }
    // Other identities, such as an agent's name, have no key to derive a mark from.
    return mark::tail(did);
}

Result<ClaimState> ClaimDesk::open(const ClaimAsk& ask) {
    if (!claim_did_ok(ask.did)) return std::unexpected(refused("not a did:dht DID"));
    // The limit refuses before any code is looked at, a right one too.
    if (failures_.count(ask.peer) >= k_claim_tries)
        return std::unexpected(refused("too many codes tried; wait a minute"));
    if (!ask.code) return std::unexpected(refused("no pairing is waiting"));
    // Taking the code spends it, whatever happens to the claim after.
    auto taken = codes_.take(*ask.code);
    if (!taken) {
        failures_.note(ask.peer);
        return std::unexpected(refused("that is not a live pairing code"));
    }
    const bool approved = taken->first;

    const auto owners = calls_.owner_dids();
    // A did that is already an owner never touches the slot. Its description is noted afresh, and
    // passing `is_mine` back keeps the standing it already has, shared or whole account.
    if (std::find(owners.begin(), owners.end(), ask.did) != owners.end()) {
        if (ask.about) TRY(calls_.note_device_on(ask.did, *ask.about, calls_.is_mine(ask.did), std::nullopt));
        return ClaimState::accepted;
    }
    // A browser code is taken unseen by a browser only: a computer running
    // this program waits for the person to compare its mark.
    if (approved && !(ask.about && ask.about->daemon)) {
        // Enrolled as shared and filed under this machine's hardware record, whereas `decide`
        // names no record.
        TRY(accept(ask.did, ask.about.value_or(keeper::About{}), false, calls_.this_device_id()));
        return ClaimState::accepted;
    }
    {
        std::lock_guard lock(slot_.mutex);
        const auto now = env_.steady_now();
        // Only another did's undecided claim blocks. Parked at second 0, it turns a second device
        // away at 179 and gives up its place at 180. The same did replaces its own claim and
        // starts the 180 seconds again.
        if (slot_.claim && slot_.claim->did != ask.did && pending_at(*slot_.claim, now))
            return std::unexpected(refused("another device is being confirmed right now"));
        PendingClaim made;
        made.did = ask.did;
        made.mark = claim_mark(ask.did);
        made.about = ask.about;
        made.at = now;
        slot_.claim = std::move(made);
        ++slot_.generation;
    }
    raise();
    calls_.tell("waiting");
    return ClaimState::waiting;
}

ClaimState ClaimDesk::state(std::string_view did) {
    std::lock_guard lock(slot_.mutex);
    return state_in(slot_, did, env_.steady_now());
}

ClaimState ClaimDesk::wait(std::string_view did) {
    const auto deadline = env_.steady_now() + k_claim_wait;
    std::unique_lock lock(slot_.mutex);
    for (;;) {
        // The counter is read with the state under one lock: a change after
        // this read moves it, and the wait below sees that.
        const std::uint64_t seen = slot_.generation;
        const auto now = env_.steady_now();
        const ClaimState current = state_in(slot_, did, now);
        // Running out of time returns waiting, not an error, so the claimant can call again: seven
        // full waits of 25 seconds fit inside the 180 a claim stays pending.
        if (current != ClaimState::waiting || now >= deadline) return current;
        // The deadline is the Env's clock; the real wait is cut short so
        // that a clock moved by hand is seen within a quarter second.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // With 400 ms left this waits 250, then 150. A claim that lapses by age moves no counter
        // and wakes nobody, so these short slices are also what lets the loop see it turn gone.
        slot_.changed.wait_for(lock, std::min(left, std::chrono::milliseconds(250)),
                               [&] { return slot_.generation != seen; });
    }
}

Result<void> ClaimDesk::accept(std::string_view did, const keeper::About& about, bool mine,
                              const std::optional<std::string>& device) {
    if (!claim_did_ok(did)) return std::unexpected(refused("not a did:dht DID: " + std::string(did)));
    // Checked before anything is written; a lookup that fails ends the enrolment as well.
    if (auto contact = TRY(calls_.contact_named(did)))
        return std::unexpected(
            refused("that is " + *contact + "'s identity, a contact of yours, never a device of yours"));
    // The steps that can fail come before the device gains any authority,
    // so that a failure leaves it no owner of anything.
    if (about.daemon && !mine) {
        const auto device_key = did.substr(k_did_prefix.size());
        // A key kept from an earlier enrolment stays in use, since a new one would not open the
        // profile the old one protects.
        if (!TRY(calls_.data_key_for(device_key))) {
            const auto fresh = hail::CapabilityKey::generate();
            std::array<std::uint8_t, 32> bytes{};
            std::copy_n(fresh.bytes().data(), 32, bytes.begin());
            TRY(calls_.keep_data_key(device_key, bytes));
        }
    }
    TRY(calls_.enrol(did, about, mine, device));
    calls_.refresh_owner_lists();
    calls_.tell("devices");
    // The device is enrolled by now, so a beacon failure is logged and does not turn the
    // acceptance into an error.
    if (auto beacon = calls_.beacon_sync(); !beacon)
        std::fprintf(stderr, "beacon: home has no way in from outside: %s\n", beacon.error().message.c_str());
    return {};
}

ordered_json ClaimDesk::reply(std::string_view did, ClaimState state) {
    ordered_json out = ordered_json::object();
    // All five fields are set first, so the body has the same shape in every state. A lookup that
    // fails below leaves its field null while the state still says accepted.
    out["state"] = to_string(state);
    out["mark"] = claim_mark(did);
    out["delegation"] = nullptr;
    out["key"] = nullptr;
    out["seed"] = nullptr;
    if (state != ClaimState::accepted) return out;
    auto delegation = calls_.device_delegation(did);
    // Without a delegation neither key nor seed is sent.
    if (!delegation || !*delegation) return out;
    out["delegation"] = **delegation;
    auto mine = calls_.claim_mine(did);
    if (!mine) return out;
    // The seed and the data key exclude each other: whole-account devices get the first, shared
    // ones the second.
    if (*mine) {
        if (auto seed = calls_.sealed_seed_for(did); seed && *seed) out["seed"] = **seed;
    } else if (auto key = calls_.sealed_data_key(did); key && *key) {
        out["key"] = **key;
    }
    return out;
}

void ClaimDesk::settle(bool ok) {
    {
        std::lock_guard lock(slot_.mutex);
        if (!slot_.claim) return;
        slot_.claim->settled = true;
        // A yes that could not be carried out becomes a no, so the claimant reads declined rather
        // than waiting on.
        if (!ok) slot_.claim->decision = Decision::no;
        ++slot_.generation;
    }
    raise();
}

Result<std::optional<std::string>> ClaimDesk::decide(const DecideReq& req) {
    PendingClaim taken;
    {
        std::lock_guard lock(slot_.mutex);
        // No claim, a lapsed one and one already answered all give an empty success, not an error.
        if (!slot_.claim || !pending_at(*slot_.claim, env_.steady_now())) return std::optional<std::string>{};
        PendingClaim& held = *slot_.claim;
        // Tested before the decision is written, so the claim stays pending and the owner can
        // still accept it as shared.
        if (req.accept && req.mine && held.about && held.about->shared_only)
            return std::unexpected(
                Error{ErrorKind::invalid, "it can only be a shared device: it has nowhere safe to keep your account"});
        // From here the claim is no longer pending, so a second answer finds nothing to decide.
        // The claimant of a yes still reads waiting until `settle`.
        held.decision = req.accept ? Decision::yes : Decision::no;
        taken.did = held.did;
        taken.ask = held.ask;
        taken.agent = held.agent;
        taken.tap = held.tap;
        taken.about = std::move(held.about);
        // A moved-from optional still counts as holding a value; the reset is what makes
        // `pending_about` report none.
        held.about.reset();
        ++slot_.generation;
    }
    if (taken.tap) {
        // The tapping device's own request hands the key over.
        settle(true);
        calls_.tell("waiting");
    } else if (taken.agent) {
        // The agent's access is put in place before `settle`, so it does not read accepted ahead
        // of having it.
        if (req.accept) {
            if (taken.ask) {
                TRY(calls_.answer_access(taken.did, *taken.ask, req.always));
            } else {
                TRY(calls_.allow_agent(taken.did));
            }
        }
        calls_.tell("agents");
        settle(true);
    } else if (!req.accept) {
        // True means the answer was carried out, not that it was a yes; the decision stays no.
        settle(true);
        calls_.tell("waiting");
    } else {
        auto accepted = accept(taken.did, taken.about.value_or(keeper::About{}), req.mine, std::nullopt);
        settle(accepted.has_value());
        calls_.tell("waiting");
        if (!accepted) return std::unexpected(accepted.error());
    }
    return std::optional<std::string>(taken.did);
}

std::optional<ClaimShown> ClaimDesk::pending() {
    std::lock_guard lock(slot_.mutex);
    if (!slot_.claim || !pending_at(*slot_.claim, env_.steady_now())) return std::nullopt;
    return ClaimShown{slot_.claim->did, slot_.claim->mark, slot_.claim->agent};
}

std::optional<std::pair<keeper::About, std::optional<std::string>>> ClaimDesk::pending_about() {
    std::string did;
    keeper::About about;
    {
        std::lock_guard lock(slot_.mutex);
        // Neither age nor decision is looked at here, which is why `shown` asks `pending` first.
        if (!slot_.claim || !slot_.claim->about) return std::nullopt;
        did = slot_.claim->did;
        about = *slot_.claim->about;
    }
    // The keeper is read with the slot's mutex released.
    return std::pair{std::move(about), calls_.looks_like(did)};
}

std::optional<AccessAsk> ClaimDesk::pending_ask() {
    std::lock_guard lock(slot_.mutex);
    if (!slot_.claim || !slot_.claim->agent || !pending_at(*slot_.claim, env_.steady_now())) return std::nullopt;
    return slot_.claim->ask;
}

bool ClaimDesk::pending_tap() {
    std::lock_guard lock(slot_.mutex);
    return slot_.claim && slot_.claim->tap && pending_at(*slot_.claim, env_.steady_now());
}

bool ClaimDesk::pending_daemon() {
    std::lock_guard lock(slot_.mutex);
    return slot_.claim && pending_at(*slot_.claim, env_.steady_now()) && slot_.claim->about &&
           slot_.claim->about->daemon;
}

ordered_json ClaimDesk::shown() {
    const auto claim = pending();
    if (!claim) return nullptr;
    const auto about = pending_about();
    const auto ask = pending_ask();
    // Keys come out in the order they are inserted, so a new one has to be added at its
    // alphabetical place.
    ordered_json out = ordered_json::object();
    out["about"] = about ? about->first.serialize() : ordered_json(nullptr);
    // An agent is shown by the name it connected with.
    out["agent"] = claim->agent ? ordered_json(claim->did) : ordered_json(nullptr);
    if (ask) {
        out["ask"] = ordered_json{{"space", ask->space}, {"name", ask->name}, {"tier", space::to_string(ask->tier)}};
    } else {
        out["ask"] = nullptr;
    }
    out["daemon"] = pending_daemon();
    out["did"] = claim->did;
    out["looks_like"] = about && about->second ? ordered_json(*about->second) : ordered_json(nullptr);
    out["mark"] = claim->mark;
    out["shared_only"] = about && about->first.shared_only;
    out["tap"] = pending_tap();
    return out;
}

Result<ClaimState> ClaimDesk::tap(std::string_view did, bool must_ask) {
    const std::string address(device_address_of(did));
    if (!TRY(calls_.data_key_for(address)).has_value())
        return std::unexpected(Error{ErrorKind::not_found, "no key here for that device"});
    const std::uint64_t now = env_.now_ms() / 1000;
    if (!must_ask && calls_.auto_key(did)) {
        // A device silent for hours is the one restarting, not a copy of
        // it that still announces its door.
        const auto seen = calls_.door_seen_at(address);
        // Last seen at second 100000, the device is still asked about at 110800 and passes from
        // 110801. One never seen passes too.
        if (!seen || *seen + k_tap_door_quiet_secs < now) return ClaimState::accepted;
    }
    if (!must_ask) {
        if (const auto row = calls_.restarting_row(address)) {
            // A row that does not parse is left in place and the tap goes on to ask the person.
            if (const auto at = restart_time(*row)) {
                // The announcement is used once.
                (void)calls_.drop_restarting(address);
                // Announced at 5000, a restart passes up to and including 5900.
                if (*at + k_tap_restart_secs >= now) return ClaimState::accepted;
            }
        }
    }
    const auto about = calls_.noted_about(did);
    {
        std::lock_guard lock(slot_.mutex);
        const auto steady = env_.steady_now();
        const bool held = slot_.claim && pending_at(*slot_.claim, steady);
        if (held && slot_.claim->did != did) return ClaimState::gone;
        // A repeated tap joins the claim already parked and keeps its start time, so retrying does
        // not stretch the 180 seconds. An answered claim is not held, so an earlier yes is not
        // reused.
        if (!held) {
            PendingClaim made;
            made.did = std::string(did);
            made.mark = claim_mark(did);
            made.about = about;
            made.at = steady;
            made.tap = true;
            slot_.claim = std::move(made);
            ++slot_.generation;
        }
    }
    raise();
    calls_.tell("waiting");
    return wait(did);
}

}  // namespace tarnwick::daemon
