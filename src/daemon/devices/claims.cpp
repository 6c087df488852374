#include "daemon/devices/claims.hpp"

#include <algorithm>
#include <cstdio>

#include "model/identity_mark.hpp"
#include "substrate/capability.hpp"
#include "substrate/record_error.hpp"

namespace tarnwick::daemon {

namespace {

constexpr std::string_view k_did_prefix = "did:dht:";

Error refused(std::string sentence) { return Error{ErrorKind::forbidden, std::move(sentence)}; }

// The state of the did's claim in a slot whose mutex is held.
ClaimState state_in(const ClaimSlot& slot, std::string_view did, std::chrono::steady_clock::time_point now) {
    if (!slot.claim || slot.claim->did != did) return ClaimState::gone;
    if (slot.claim->answer) return *slot.claim->answer ? ClaimState::accepted : ClaimState::declined;
    return now - slot.claim->made < k_claim_pending ? ClaimState::waiting : ClaimState::gone;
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
    if (!did.starts_with(k_did_prefix)) return false;
    const auto key = did.substr(k_did_prefix.size());
    return key.size() == 52 && hail::record::decode_pk(key).has_value();
}

std::string claim_mark(std::string_view did) {
    if (claim_did_ok(did)) {
        if (auto key = hail::record::decode_pk(did.substr(k_did_prefix.size()))) return mark::of_key(key->bytes());
    }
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
    if (std::find(owners.begin(), owners.end(), ask.did) != owners.end()) {
        if (ask.about) TRY(calls_.note_device_on(ask.did, *ask.about, calls_.is_mine(ask.did)));
        return ClaimState::accepted;
    }
    if (approved) {
        TRY(accept(ask.did, ask.about.value_or(keeper::About{})));
        return ClaimState::accepted;
    }
    {
        std::lock_guard lock(slot_.mutex);
        const auto now = env_.steady_now();
        if (slot_.claim && slot_.claim->did != ask.did && !slot_.claim->answer &&
            now - slot_.claim->made < k_claim_pending)
            return std::unexpected(refused("another device is being confirmed right now"));
        slot_.claim = PendingClaim{ask.did, claim_mark(ask.did), ask.about, now, std::nullopt, false, std::nullopt};
        ++slot_.generation;
    }
    slot_.changed.notify_all();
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
        if (current != ClaimState::waiting || now >= deadline) return current;
        // The deadline is the Env's clock; the real wait is cut short so
        // that a clock moved by hand is seen within a quarter second.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        slot_.changed.wait_for(lock, std::min(left, std::chrono::milliseconds(250)),
                               [&] { return slot_.generation != seen; });
    }
}

Result<void> ClaimDesk::accept(std::string_view did, const keeper::About& about) {
    if (!claim_did_ok(did)) return std::unexpected(refused("not a did:dht DID: " + std::string(did)));
    if (auto contact = TRY(calls_.contact_named(did)))
        return std::unexpected(
            refused("that is " + *contact + "'s identity, a contact of yours, never a device of yours"));
    // The steps that can fail come before the device gains any authority,
    // so that a failure leaves it no owner of anything.
    const bool holds_account = calls_.is_mine(did);
    if (about.daemon && !holds_account) {
        const auto device_key = did.substr(k_did_prefix.size());
        if (!TRY(calls_.data_key_for(device_key))) {
            const auto fresh = hail::CapabilityKey::generate();
            std::array<std::uint8_t, 32> bytes{};
            std::copy_n(fresh.bytes().data(), 32, bytes.begin());
            TRY(calls_.keep_data_key(device_key, bytes));
        }
    }
    TRY(calls_.note_device_on(did, about, false));
    TRY(calls_.join_roster(did));
    calls_.refresh_owner_lists();
    calls_.tell("devices");
    if (auto beacon = calls_.beacon_sync(); !beacon)
        std::fprintf(stderr, "beacon: home has no way in from outside: %s\n", beacon.error().message.c_str());
    return {};
}

ordered_json ClaimDesk::reply(std::string_view did, ClaimState state) {
    ordered_json out = ordered_json::object();
    out["state"] = to_string(state);
    out["mark"] = claim_mark(did);
    out["delegation"] = nullptr;
    out["key"] = nullptr;
    out["seed"] = nullptr;
    if (state != ClaimState::accepted) return out;
    auto delegation = calls_.device_delegation(did);
    if (!delegation || !*delegation) return out;
    out["delegation"] = **delegation;
    auto mine = calls_.claim_mine(did);
    if (!mine) return out;
    if (*mine) {
        if (auto seed = calls_.sealed_seed_for(did); seed && *seed) out["seed"] = **seed;
    } else if (auto key = calls_.sealed_data_key(did); key && *key) {
        out["key"] = **key;
    }
    return out;
}

}  // namespace tarnwick::daemon
