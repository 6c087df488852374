#pragma once
// Opening and closing one of the person's own spaces on this device:
// opening raises it, starts its sessions, brings the door up, signs its
// record with the current list of its doors, pushes it to the relays and
// leaves an announce task to push it again once a period; closing takes it
// down and says in a signed record that its door is closed.
//
// Blocking (the disk, the vault, the door's bring-up; a reported opening
// also waits for its first push): call on the blocking pool. The map of
// live doors is held for its "already open" look, and again from the
// signing of the record to the insert of the live door; never while
// pushing, and never across an opening, which can reach itself again
// (raising the home applies the person's rows, which can resume a space).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "model/space.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
}
namespace tarnwick::hail {
struct DoorSpec;
}

namespace tarnwick::daemon {

class Daemon;

// A space's shared JSON view (see `views.hpp`), keys in field order.
using SpaceInfo = ordered_json;

// How an opening reports: `reported` prints the door line once the first
// push ended; `background` waits for nothing and prints nothing;
// `start_up` is `background` leaving the space's sessions to the start,
// which starts them once every space is open.
enum class OpenMode : std::uint8_t { reported = 0, background = 1, start_up = 2 };

// Opens and announces an own space; its view. An open space answers its
// view at once; "frames being tried are served here alone" for the trial
// space. A space left live by an opening that failed later is announced
// without being raised again. Two openings of one address that overlap
// announce it once: the later one finds it open.
Result<SpaceInfo> open_announcing(Daemon& d, std::string_view address, OpenMode mode);
// Takes an own space (or a copy) down and tells "spaces"; its view after.
Result<SpaceInfo> close(Daemon& d, std::string_view address);
// Whether this device announces the space (its live door is in the map).
bool announced(Daemon& d, std::string_view address);

// The DoorSpec the space's record is signed from: the space's key,
// its doors but this device's, the seal of its record, the running door's
// shared addresses and hash, the public base and the hours shown while
// the door is closed.
Result<std::shared_ptr<hail::DoorSpec>> door_spec(Daemon& d, std::string_view address, const space::Space& record);

// Starts the record's sessions not running yet in the live space, then
// brings the session rows in line; says each failure on standard error.
void start_rest_of(Daemon& d, const std::shared_ptr<door::LiveSpace>& live, const std::filesystem::path& folder,
                   const space::Space& record);
// `start_rest_of` for an own space live here, then "spaces"; nothing for
// one that is not live or cannot be read.
void start_rest(Daemon& d, std::string_view address);

// "<profile>: door open — <address> ✓" and its newline.
std::string door_open_line(std::string_view profile, std::string_view address);

}  // namespace tarnwick::daemon
