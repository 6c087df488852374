#pragma once
// The frames installed from the person's catalogs that have a newer copy
// waiting, and the update of one of them: its files kept in the backups
// first, the new copy swapped in with its data, its running sessions
// reloaded.
//
// Blocking (catalog reads, the disk, the backup thread): owner handlers
// call them on the blocking side. Updates run one at a time in a daemon.

#include <expected>
#include <string_view>
#include <vector>

#include "frames/consent.hpp"
#include "frames/install.hpp"
#include "frames/updates.hpp"

namespace tarnwick::daemon {

class Daemon;

// The history label of a frame's files kept before an update.
inline constexpr std::string_view k_update_label = "an update from its catalog";

// The updates on offer over the person's catalogs; none when the listing
// fails. Never fails.
std::vector<updates::Update> updates(Daemon& d);

// Updates the frame `id` (trimmed) to the version its catalog offers, under
// the person's consent, and answers that update. Refused with "<id> has no
// update waiting" when none is on offer; nothing changes before the
// frame's files are kept.
std::expected<updates::Update, library::InstallFailure> update_tool(Daemon& d, std::string_view id,
                                                                    const library::Consent& consent);

}  // namespace tarnwick::daemon
