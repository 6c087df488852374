#pragma once
// What the person does to one session of a space beyond adding and
// dropping it: keeping a library frame's copy in the space and running
// it, renaming, pinning, running it on another of their devices, and the
// steps by which several devices host one session (an offer, its
// withdrawal, an owner's listing).
//
// Blocking: call on a blocking-pool thread (the disk, row writes, the
// arbiter's starts, and for `run_on` a request to another device's door
// within the ways' time limits). No lock of its own: row writes go
// through the space's row writer, record edits through `edit_space`, and
// a live space's row store is held only while its hosts are read.
// Every check of an action comes before its one row write.

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Longest session title kept, in Unicode scalar values.
inline constexpr std::size_t k_session_title_chars = 96;

// Copies the library frame `frame` into the space's `_frames` folder
// (replacing an earlier copy) and runs the copy as a session: {id, path,
// running, space}. "no frame called <frame> on this device"; the
// manifest's refusal for a frame that may not be kept in a space. A
// failure partway leaves what was written.
Result<ordered_json> keep_in_space(Daemon& d, std::string_view address, std::string_view frame, bool consent);

// Sets a session's title in an own space (a copy kept here is refused by
// the own-space lookup): trimmed, cut to 96 scalar values; "spaces" told.
// "<id> is not in this space". The space's view as edited.
Result<ordered_json> set_session_title(Daemon& d, std::string_view address, std::string_view id,
                                       std::string_view title);

// Writes (pin) or deletes (unpin) "settings/pin/<id>" as the person in an
// own space or a copy kept here; "<id> is not in this space" for a
// session the record does not list. "spaces" told after the write.
Result<void> pin_session(Daemon& d, std::string_view address, std::string_view id, bool pin);

// Where a session was asked to run: the device as sent and the id.
struct RanOn {
    std::string device;
    std::string id;
};
// Runs the session on the person's device `device` (its address): here
// when it is this device's own, else by SESSION.RUN at that device's door.
// A door that cannot be reached fails with kind `unavailable` and
// "<device name> can't be reached right now"; no other failure has that
// kind.
Result<RanOn> run_on(Daemon& d, std::string_view address, std::string_view id, std::string_view device);

// Offers this device as one more host of a multi-host session: the row
// "offer/<id>/<this device's full name>" with the offered path and this
// device's fingerprint of that folder, then the hosts settled.
Result<void> offer_host(Daemon& d, std::string_view address, std::string_view id);
// Deletes this device's offer for the session, standing or not, then
// settles the hosts.
Result<void> withdraw_host(Daemon& d, std::string_view address, std::string_view id);
// An owner lists (or unlists) an offered device as a host:
// "host/<id>/<device>" = {"by": the person}, or its deletion; the hosts
// settled after. Listing needs the device's offer and the same bytes in
// this device's copy of the offered folder.
Result<void> list_host(Daemon& d, std::string_view address, std::string_view id, std::string_view device,
                       bool list);

}  // namespace tarnwick::daemon
