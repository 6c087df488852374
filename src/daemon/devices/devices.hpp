#pragma once
// The person's devices and pairing, as far as this build has them: this
// device and the person's identity (`identity.hpp`), the control-room and
// pairing links, and the record of sign-ins. The roster of
// devices, pairing itself and device claims come with their own area.
//
// Any thread; no blocking beyond the owner code map's lock.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/devices/claims.hpp"
#include "daemon/devices/identity.hpp"
#include "door/keeper_asks.hpp"
#include "daemon/principal.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The public base, "/owner/enter", "?go=<page>" when a page is given, and
// "#" with a fresh one-time owner code for the principal.
std::string pair_url(Daemon& d, std::optional<std::string_view> page, Principal principal = {});

// Remembers a sign-in {who, how, at} (replacing one with the same who and
// how) and writes it out as a private row. Seam: the writing out belongs to
// the own-rows area, not built yet; the sign-in is remembered all the same.
Result<void> note_signin(Daemon& d, std::string_view who, std::string_view how);

// What pairing from a link made of this profile: the person's identity
// ("did:dht:" and the user address) and whether it became their own.
struct PairedHere {
    std::string did;
    bool own = false;
};
// Turns the running profile into a device of the account that issued the
// link. Seam: pairing belongs to the area of devices and pairing.
Result<PairedHere> pair_as_device(Daemon& d, std::string_view link);
// Makes this device keep a replica of the account's home. Seam: as above.
Result<void> join_home_as_device(Daemon& d);

// A `DEVICE.CLAIM` the door admitted, over the daemon's own codes, failure
// counter and pending slot: with a code the claim is opened, without one
// the line waits; the reply body, or the sentence of a refusal. Pairing's
// and the own rows' calls are seams until those areas are built. Blocks
// up to `k_claim_wait`.
Result<ordered_json> claim_at_door(Daemon& d, const door::DeviceClaim& claim);

}  // namespace tarnwick::daemon
