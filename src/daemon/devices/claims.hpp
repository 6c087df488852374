#pragma once
// Device claims at the home's door: a new computer signed in under its own
// key presents a pairing code and a description of itself; the claim is
// accepted at once (a code minted as approved, or a computer already the
// person's), or parked as the one pending claim until the person answers
// on their own device; the claimant then waits for the answer without a
// code. Only the exact code opens a claim: a line without one only waits.
// An approved code does not let a computer running this program in
// unseen: its claim waits for the person to compare its mark.
//
// The same slot carries taps: a device of the person that keeps its data
// key here asks for it back after a restart (`tap`), and is handed it at
// once when the person allowed that or the device announced its restart
// lately, else the person is asked. A decided claim stays in the slot
// until another replaces it, and never lapses.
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
// A device that announced its door within this long is not handed its key
// unasked on `auto_key` alone: it may be a copy of that device.
inline constexpr std::uint64_t k_tap_door_quiet_secs = 10800;
// A restart announced within this long hands the key back unasked.
inline constexpr std::uint64_t k_tap_restart_secs = 900;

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
    // The device is on, filed under the hardware record `device` when given.
    virtual Result<void> note_device_on(std::string_view did, const keeper::About& about, bool mine,
                                        const std::optional<std::string>& device) = 0;
    // The note and the roster together, the roster last: by default the two
    // calls in turn; the daemon's own makes them one save of the keeper.
    virtual Result<void> enrol(std::string_view did, const keeper::About& about, bool mine,
                               const std::optional<std::string>& device) {
        TRY(note_device_on(did, about, mine, device));
        return join_roster(did);
    }
    // The id of this machine's hardware record.
    virtual std::string this_device_id() = 0;
    virtual Result<void> beacon_sync() = 0;
    virtual Result<bool> claim_mine(std::string_view did) = 0;
    virtual Result<std::optional<ordered_json>> device_delegation(std::string_view did) = 0;
    virtual Result<std::optional<std::string>> sealed_data_key(std::string_view did) = 0;
    virtual Result<std::optional<std::string>> sealed_seed_for(std::string_view did) = 0;
    // Tells the change feed a topic without a body.
    virtual void tell(std::string_view topic) = 0;
    // The daemon's own waiters (the owner's pages) hear the slot changed.
    virtual void raised() {}

    // The owner's answers to an agent: the space takes the asked tier (and
    // with `always` the agent may set tiers unasked from then on); an
    // agent's knock is let in.
    virtual Result<void> answer_access(std::string_view agent, const AccessAsk& ask, bool always) = 0;
    virtual Result<void> allow_agent(std::string_view agent) = 0;
    // The name of the hardware record the keeper's note on the did names.
    virtual std::optional<std::string> looks_like(std::string_view did) = 0;

    // What a tap reads: the description and `auto_key` of the keeper's note
    // on the did; when the device (by address) last announced its door in
    // the home, in Unix seconds; its restarting row's text, and its removal.
    virtual std::optional<keeper::About> noted_about(std::string_view did) = 0;
    virtual bool auto_key(std::string_view did) = 0;
    virtual std::optional<std::uint64_t> door_seen_at(std::string_view device_address) = 0;
    virtual std::optional<std::string> restarting_row(std::string_view device_address) = 0;
    virtual Result<void> drop_restarting(std::string_view device_address) = 0;
};

// The body of the owner's answer to the pending claim.
struct DecideReq {
    bool accept = false;
    bool always = false;  // for an agent's ask: let it change tiers unasked
    bool mine = false;    // a device accepted as the person's own
};

// The pending claim as the owner sees it.
struct ClaimShown {
    std::string did;
    std::string mark;
    bool agent = false;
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
    // Enrols the did as one of the person's devices (the yes case), as its
    // own (`mine`) or shared, filed under the hardware record `device`
    // when one is given. Everything that can fail comes before the roster.
    Result<void> accept(std::string_view did, const keeper::About& about, bool mine,
                        const std::optional<std::string>& device);
    // The reply body: state, mark, and for an accepted claim the
    // delegation and the sealed key or seed.
    ordered_json reply(std::string_view did, ClaimState state);

    // The owner's answer: the answered claim's did, none when no claim is
    // pending, or the refusal (the claim then stays as it was, but for a
    // failed accept, which leaves it declined).
    Result<std::optional<std::string>> decide(const DecideReq& req);
    // Marks the slot's answer carried out; `ok` false turns it into a no.
    void settle(bool ok);
    // The pending claim, the slot's description with the name of the
    // hardware record its claimant was noted on, the pending agent's ask,
    // and whether a pending claim is a tap or comes from a computer
    // running this program.
    std::optional<ClaimShown> pending();
    std::optional<std::pair<keeper::About, std::optional<std::string>>> pending_about();
    std::optional<AccessAsk> pending_ask();
    bool pending_tap();
    bool pending_daemon();
    // `GET claim`: null, or the pending claim's object with its keys in
    // byte order.
    ordered_json shown();

    // A device of the person asks for its data key back: the decision,
    // asking the person when `must_ask` (its sign-in had lapsed) or when
    // neither `auto_key` nor a fresh restarting row hands it back. Fails
    // only with "no key here for that device". Blocks while the person is
    // asked (at most `k_claim_wait`).
    Result<ClaimState> tap(std::string_view did, bool must_ask);

private:
    // Wakes every waiter; call after changing the slot, its mutex released.
    void raise();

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

// The address of a device identity: the text after its first "did:dht:",
// empty without one.
std::string_view device_address_of(std::string_view did);

// The daemon's pending slot.
ClaimSlot& claim_slot(Daemon& d);
// The daemon's own answers to a claim's calls; a call that fails fails the
// claim rather than pass it.
std::unique_ptr<ClaimCalls> daemon_claim_calls(Daemon& d);

}  // namespace tarnwick::daemon
