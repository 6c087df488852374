#pragma once
// Device claims at the home's door: a new computer signed in under its own
// key presents a pairing code and a description of itself; the claim is
// accepted at once (a code minted as approved, or a computer already the
// person's), or parked as the one pending claim until the person answers
// on their own device; the claimant then waits for the answer without a
// code. Only the exact code opens a claim: a line without one only waits.
//
// `ClaimDesk` holds references to the daemon's code map, its failure
// counter and the pending slot, and reaches pairing, the roster and the
// person's own rows through `ClaimCalls`, so that tests record those calls.
//
// Any thread. The slot's mutex is held only to read or replace the claim;
// `wait` blocks (at most `k_claim_wait`) without holding it. Failures are
// counted per requesting peer, so that a stranger's wrong codes never lock
// the person's own new computer out.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/claim_slot.hpp"
#include "model/keeper_device.hpp"
#include "util/env.hpp"
#include "util/expiring.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::chrono::seconds k_claim_pending{180};
inline constexpr std::chrono::seconds k_claim_wait{25};
inline constexpr std::size_t k_claim_tries = 10;

enum class ClaimState { waiting, accepted, declined, gone };
std::string_view to_string(ClaimState state);

// What a claim asks of pairing, the roster and the person's own rows.
class ClaimCalls {
public:
    virtual ~ClaimCalls() = default;
    // The person's did and every device did of the keeper's list.
    virtual std::vector<std::string> owner_dids() = 0;
    // Whether the did holds the whole account (`Keeper::is_mine`).
    virtual bool is_mine(std::string_view did) = 0;
    // The name of the contact whose identity this is, when it is one.
    virtual Result<std::optional<std::string>> contact_named(std::string_view did) = 0;
    // The device joins the keeper's roster (saved, the other devices told).
    virtual Result<void> join_roster(std::string_view did) = 0;
    // The device leaves it again: undoes `join_roster` after a later step failed.
    virtual Result<void> leave_roster(std::string_view did) = 0;
    // Every live own space takes the current owner list.
    virtual void refresh_owner_lists() = 0;
    virtual Result<std::optional<std::array<std::uint8_t, 32>>> data_key_for(std::string_view device_key) = 0;
    virtual Result<void> keep_data_key(std::string_view device_key, const std::array<std::uint8_t, 32>& key) = 0;
    virtual Result<void> note_device_on(std::string_view did, const keeper::About& about, bool holds_account) = 0;
    virtual Result<void> beacon_sync() = 0;
    virtual Result<bool> claim_mine(std::string_view did) = 0;
    virtual Result<std::optional<ordered_json>> device_delegation(std::string_view did) = 0;
    virtual Result<std::optional<std::string>> sealed_data_key(std::string_view did) = 0;
    virtual Result<std::optional<std::string>> sealed_seed_for(std::string_view did) = 0;
    // Tells the change feed a topic without a body.
    virtual void tell(std::string_view topic) = 0;
};

struct ClaimAsk {
    std::string did;  // the claimant
    std::optional<keeper::About> about;
    std::optional<std::string> code;  // none: the line only waits
    std::string peer;                 // who counts the failures
};

class ClaimDesk {
public:
    ClaimDesk(Expiring<std::string, bool>& codes, RecentBy<std::string>& failures, ClaimSlot& slot, Env& env,
              ClaimCalls& calls)
        : codes_(codes), failures_(failures), slot_(slot), env_(env), calls_(calls) {}

    // Opens or settles a claim with a code; the error is the sentence the
    // door answers with 403.
    Result<ClaimState> open(const ClaimAsk& ask);
    // The state of the did's claim as the slot holds it.
    ClaimState state(std::string_view did);
    // Waits up to `k_claim_wait` for the did's claim to settle.
    ClaimState wait(std::string_view did);
    // Enrols the did as one of the person's devices (the yes case): the
    // steps that can fail undo what was done before them.
    Result<void> accept(std::string_view did, const keeper::About& about);
    // The reply body: state, mark, and for an accepted claim the
    // delegation and the sealed key or seed.
    ordered_json reply(std::string_view did, ClaimState state);

private:
    Expiring<std::string, bool>& codes_;
    RecentBy<std::string>& failures_;
    ClaimSlot& slot_;
    Env& env_;
    ClaimCalls& calls_;
};

// The claimant's mark: of the key in a `did:dht:` did, else the text's tail.
std::string claim_mark(std::string_view did);
// Whether the did is "did:dht:" and a 52-character z-base-32 key.
bool claim_did_ok(std::string_view did);

// The daemon's pending slot.
ClaimSlot& claim_slot(Daemon& d);
// The daemon's own answers to a claim's calls: pairing's are seams until
// pairing exists, and a seam fails the claim rather than pass it.
std::unique_ptr<ClaimCalls> daemon_claim_calls(Daemon& d);

}  // namespace tarnwick::daemon
