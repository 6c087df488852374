#pragma once
// The roster: the keeper's `devices`, read with the person's identity as
// the owner identities that act as the owner at the person's own doors.
// Pairing, a browser's first sign-in here and removals change it through
// `set_roster`.
//
// Blocking (the book and the home's rows are read and written); call on
// the blocking pool. The keeper's write lock is taken only inside
// `edit_keeper`, released before the live-space map's mutex is taken.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Why a roster change was refused: a contact of the person offered as a
// device carries the book's name for it.
struct RosterRefusal {
    Error error;
    std::optional<std::string> contact;
};

// Adds the bare did:dht identity to the roster (`mine`) or takes it out
// with its note, its remote mark, the hardware record only it named
// (never the primary one nor this computer's) and its data-key row; then
// every live own space takes the new owner list. Answers the owner
// identities. After a removal the beacon and the row's deletion only
// print their failures.
std::expected<std::vector<std::string>, RosterRefusal> set_roster(Daemon& d, std::string_view did, bool mine);

// Every live own space's door takes the current owner identities.
void refresh_owner_lists(Daemon& d);

}  // namespace tarnwick::daemon
