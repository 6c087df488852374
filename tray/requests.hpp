#pragma once
// What the daemons ask of the tray: the waiting claim and its answer, the
// notices to show on the desktop, file picks, the profile switch, rename
// and discard, and the update words. The daemon hands each request out
// once behind an owner-API route; the main loop fetches those of the
// profiles `due` names.
//
// Main thread; each owner-API call bounded by 0.7 s. Notifications and
// choosers run on threads of their own (never joined) with copies of what
// they need; they share nothing with the Supervisor.

#include <optional>
#include <set>
#include <string>

#include "tray/answers.hpp"
#include "tray/supervisor.hpp"
#include "util/result.hpp"

namespace tarnwick::tray {

std::optional<PendingClaim> pending_claim(Supervisor& s);

// Answers the claim `shown` only while it is still the one waiting (same
// `did` and `mark`): true when answered; false, with "tray: the claim
// changed; look again", when another took its place or none waits.
Result<bool> decide_claim(Supervisor& s, const PendingClaim& shown, bool accept, bool always);

void serve_notices(Supervisor& s, const std::set<std::string>& names);

// True when a switch, a rename or a discard was carried out (the menu must
// be built again).
bool serve_picks(Supervisor& s, const std::set<std::string>& names);

// The chooser's title for a pick.
std::string chooser_title(const PickRequest& pick);

}  // namespace tarnwick::tray
