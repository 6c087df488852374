#pragma once
// Changes to a space's record (`_meta/space.json`) made by running code:
// one generic edit under the daemon-wide record lock, which also brings a
// served space's live copy and its door's tier and colour in line; and the
// lookup of a space the person may write into.
//
// Any thread. Blocks on the disk while holding the record lock; the change
// function must not wait on anything.

#include <functional>
#include <string_view>

#include "daemon/spaces/lookups.hpp"
#include "model/space.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Changes the record in place and says whether it changed it.
using SpaceEdit = std::function<bool(space::Space&)>;

// Finds the space (own, else the copy kept here: "this device did not join
// <address>"), applies the edit and, when it reports a change, saves the
// record and replaces a live space's copy (then its gate). Gives the record
// as saved, or as loaded when nothing changed; a failed save changes
// nothing in memory. `written`, when given, gets the saved file's own info
// (left as it was when nothing was saved).
Result<space::Space> edit_space(Daemon& d, std::string_view address, const SpaceEdit& edit,
                                FileInfo* written = nullptr);
// The space when the person may write into it: an own space, or a copy
// where they are above viewer; else "you only read <name>, nothing of yours
// goes there".
Result<KeptSpace> space_written(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
