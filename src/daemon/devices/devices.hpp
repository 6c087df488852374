#pragma once
// The person's devices and pairing: this
// device and the person's identity (`identity.hpp`), the control-room and
// pairing links and offers (`offers.hpp`), the roster (`roster.hpp`),
// removing a device (`removal.hpp`), device status (`status.hpp`), the
// record of sign-ins and device claims.
//
// Any thread; no blocking beyond the owner code map's lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/devices/claims.hpp"
#include "daemon/devices/data_keys.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/devices/offers.hpp"
#include "daemon/devices/removal.hpp"
#include "daemon/devices/roster.hpp"
#include "daemon/devices/status.hpp"
#include "door/keeper_asks.hpp"
#include "daemon/principal.hpp"
#include "model/keeper_device.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The public base, "/owner/enter", the query of the page `go` names
// (`pair_query`), and "#" with a fresh one-time owner code for the
// principal; on a device of another account no code follows the "#".
std::string pair_url(Daemon& d, std::string_view go, Principal principal = {});

// Sign-ins: a short list of who acted as the person on this device and
// how, kept in memory since the start (at most `k_signins_kept`, a repeat
// of the last one within `k_signin_repeat_secs` dropped) and written whole
// as this device's plain row "me/signin/<device address>" in the home by
// one writer at a time. Never fails; a failed write is printed and goes out
// with the next sign-in.
// The method prefix of the identities the keeper lists.
inline constexpr std::string_view k_did_dht = "did:dht:";
inline constexpr std::size_t k_signins_kept = 20;
inline constexpr std::uint64_t k_signin_repeat_secs = 60;
inline constexpr std::string_view k_signin_prefix = "me/signin/";
inline constexpr std::string_view k_signin_owner_session = "an owner session on this computer";
inline constexpr std::string_view k_signin_own_device = "a device of yours, at this door";
void note_signin(Daemon& d, std::string_view who, std::string_view how);
// Every device's sign-ins in the home, each with its `device`, newest first
// (an `at` that is not an unsigned integer counts as 0; ties keep row and
// list order). Empty without a home or a readable store.
std::vector<ordered_json> signins(Daemon& d);
// The listing of rows as the store holds them (key, value): what `signins`
// does after reading; a value that is not a JSON array is passed over.
std::vector<ordered_json> list_signins(const std::vector<std::pair<std::string, std::string>>& rows);

// Hardware records: the keeper's list of the person's machines and the
// notes on every identity met. Each change holds the keeper's write lock
// from the decision to the save and enters memory only once saved; all but
// `seen` then tell the person's other devices.
//
// Makes this machine's primary record (first in the list, this device's
// address as id) when there is none, and names records by their keys.
Result<void> ensure_hardware(Daemon& d);
std::vector<keeper::Device> hardware(Daemon& d);
// The record the note on this device names, else the primary one, else an
// empty record.
keeper::Device this_device(Daemon& d);
// A record added by hand: a known kind (or none), a name of one to 64
// characters once trimmed.
Result<keeper::Device> new_device(Daemon& d, std::string_view name, std::string_view kind);
// The owner's change of one record; saved and told only when it changes
// something.
Result<keeper::Device> set_device(Daemon& d, std::string_view id, const keeper::DevicePatch& patch);
// A device of the person is on with the description it gave: filed under
// `device` when that record exists, else the record its note names, else a
// new record (named by its address for a computer running this program).
Result<void> note_device_on(Daemon& d, std::string_view did, const keeper::About& about, bool mine,
                            const std::optional<std::string>& device);
// The same, with `enrol` also adding the identity to the keeper's device
// list in the same save.
Result<void> note_device_on(Daemon& d, std::string_view did, const keeper::About& about, bool mine,
                            const std::optional<std::string>& device, bool enrol);
// One of the person's identities signed in at this door: noted at most once
// a minute, and kept as a sign-in unless it is a machine with its own record.
void seen(Daemon& d, std::string_view did);
inline constexpr std::uint64_t k_seen_every_secs = 60;

// Authentications: each identity of the keeper's `devices` but the
// person's own, with what its note says, built fresh from a copy of the
// keeper every time.
struct Authentication {
    std::string did;
    std::string mark;
    bool remote = false;
    std::optional<keeper::About> about;  // none: no note
    std::optional<std::uint64_t> first_seen;
    std::optional<std::uint64_t> last_seen;
    std::optional<std::string> device;
    bool auto_key = false;
    bool mine = false;
    std::optional<std::string> door;
    std::optional<std::uint64_t> seen;

    // Every member, in this order; an absent one as null.
    ordered_json to_json() const;
};
// Device key address -> (its door, when that door was last seen).
using DoorsSeen = std::map<std::string, std::pair<std::string, std::uint64_t>>;
std::vector<Authentication> authentications_with(Daemon& d, const DoorsSeen& doors);
// Files the identity under another hardware record; the records no note
// names any more go, but the primary one.
Result<void> move_authentication(Daemon& d, std::string_view did, std::string_view device);
// Whether a shared device gets its data key after a restart without asking.
Result<void> set_auto_key(Daemon& d, std::string_view did, bool value);
// One object per hardware record with the authentications filed under it,
// when it was last seen and whether it counts as online, at `now`.
ordered_json devices_view(Daemon& d);
inline constexpr std::uint64_t k_online_secs = 4200;
// The view's objects over its inputs (the primary record's `daemon` made
// from `here`, this device's address and description).
ordered_json devices_view_of(const std::vector<keeper::Device>& records, const std::vector<Authentication>& auths,
                             const DoorsSeen& doors, std::string_view this_id, std::uint64_t now,
                             std::string_view here, const keeper::About& about);

// What pairing from a link made of this profile: the person's identity
// ("did:dht:" and the user address) and whether it became their own.
struct PairedHere {
    std::string did;
    bool own = false;
};
// Turns a blank running profile into a device of the account that issued
// the link: the claim at its home (blocking until the person answers), the
// own spaces dropped, the seed or the delegation kept, then the home joined.
// Nothing is undone once the spaces are dropped; the next start's join
// finishes what a failure left.
Result<PairedHere> pair_as_device(Daemon& d, std::string_view link);
// Keeps a copy of the account's home named by the vault's "home" and
// "home_link" (nothing without them): joined once, marked home and own,
// opened, with one control room. Blocks.
Result<void> join_home_as_device(Daemon& d);

// A `DEVICE.CLAIM` the door admitted, over the daemon's own codes, failure
// counter and pending slot: with a code the claim is opened, without one
// the line waits; the reply body, or the sentence of a refusal. Blocks up
// to `k_claim_wait`.
Result<ordered_json> claim_at_door(Daemon& d, const door::DeviceClaim& claim);
// The owner's answer to the pending claim (`POST claim`): the answered
// claim's identity, none when none was pending, or the refusal. Blocking.
Result<std::optional<std::string>> claim_decide(Daemon& d, const DecideReq& req);
// The pending claim as `GET claim` shows it, or null.
ordered_json claim_shown(Daemon& d);
// Whether a tap waits for the person.
bool pending_tap(Daemon& d);
// `KEY.DATA` of one of the person's devices (`must_ask`: its sign-in had
// lapsed): {state, key[, delegation]}, or "no key here for that device".
// Blocks while the person is asked.
Result<ordered_json> tap_at_door(Daemon& d, std::string_view did, bool must_ask);

}  // namespace tarnwick::daemon
