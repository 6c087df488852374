#pragma once
// Frames copied into the person's library: a shipped frame copied so that it
// can be changed, and a frame held in a space kept as a frame of the library.
// Both land in a fresh folder of the library named from the frame, copied
// without `data` and `.git`, and marked as the person's own fork so that
// catalog updates leave them alone. Also the one entry that adopts a folder,
// either in place (`adopt_tool`) or from a space (`keep_held`), after the
// folder's manifest has passed the caller's consent.
//
// Blocking (the disk, the library's listing): call on the blocking pool. No
// lock of its own: two copies at once each get a folder, since making the
// folder settles who has a name.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/frames/previews.hpp"
#include "frames/consent.hpp"
#include "frames/library.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Copies the shipped frame `id` (trimmed here) into a fresh folder of the
// library: "no frame called <id> on this device", "<id> is already yours to
// edit at <folder>" for a frame that does not ship, the fresh folder's and
// the copy's errors (no folder left behind), then "frames" told and the
// copy's library entry, or "the copy did not take" (its folder stays).
Result<library::Offer> copy_to_library(Daemon& d, std::string_view id);

// Copies the frame folder `path` of the space (own, or a copy kept here)
// into a fresh folder of the library named from its manifest, marked as
// forked from the space; nothing is started. "path: a folder of this space"
// for a path with a ".." or a hidden name, or none, "a frame has a frame.json at its root",
// the manifest's error; the copy's failures leave no folder.
Result<library::Offer> keep_held(Daemon& d, std::string_view space, std::string_view path);

// What an adopt asks: a folder of this machine, or with `space` a folder of
// that space.
struct AdoptAsk {
    std::string path;
    std::optional<std::string> space;
};
// Reads the folder's manifest and holds it to `consent` before anything
// changes (the refusal carries what the frame asks), then adopts the
// folder in place or keeps the space's frame.
FrameResult<library::Offer> adopt(Daemon& d, const AdoptAsk& ask, const library::Consent& consent);

}  // namespace tarnwick::daemon
