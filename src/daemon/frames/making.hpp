#pragma once
// Frames made from what a page or an agent hands over whole: a frame made
// in the library or in a space's `_frames` from a map of texts, a frame
// kept in a space changed from one, a stored zip adopted into the library,
// and a library frame's source rewritten with its history kept, the home
// rescanned and its sessions reloaded.
//
// Blocking (the disk, the library's listing, the space's filing turn, the
// session starts): call on the blocking pool. No lock of its own: making a
// folder settles who has a name, and two rewrites of one frame interleave.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/frames/previews.hpp"
#include "frames/consent.hpp"
#include "frames/library.hpp"
#include "frames/remix.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

using MadeFiles = std::map<std::string, std::string>;  // path in the frame, its text

// Who asks for a make: the conjure session that makes the frame (its id
// then set as `conjured_by`), and whether the ask came with the `agent`
// grant (held to the agent's consent, and a tandem frame not started).
struct Maker {
    std::optional<std::string> conjured_by;
    bool agent = false;
};

// A make's files once its first checks passed: the trimmed name (never
// empty, "a frame needs a name"), `public/index.html` present ("a frame
// needs public/index.html"), a compact {"name": …} frame.json added when
// none came, and with `conjured_by` the frame.json rewritten pretty with
// that key set (its keys in byte order); then parsed as a manifest.
struct MadeSet {
    std::string name;
    MadeFiles files;
    library::Manifest manifest;
};
Result<MadeSet> made_set(const std::optional<std::string>& conjured_by, std::string_view name, const MadeFiles& files);

// A new frame of the library in a fresh folder named from `name`; under
// the agent grant held to the agent's consent first. A write that fails
// leaves no folder. "frames" told, then the new entry, or "the frame did
// not take".
FrameResult<library::Offer> make_in_library(Daemon& d, const Maker& maker, std::string_view name,
                                            const MadeFiles& files);

// Changes the frame kept in `_frames/<frame>` of the space: `frame` must be
// a folder name already ("<frame> is not a frame kept in this space's
// frames"), a sent frame.json must parse and be one a space may keep; the
// named files are written whole, the others stay. Then the frame is run:
// run_held's object with `name` and `updated`.
Result<ordered_json> change_in_space(Daemon& d, const Maker& maker, std::string_view address, std::string_view frame,
                                     const MadeFiles& files);

// Unpacks a stored zip into a fresh `incoming` folder of the library; a
// root frame.json is read and held to `consent`, and the folder moved to
// the manifest's name (never over another folder: the next free name is
// taken). Marked as the person's own when it has a frame.json. What was
// unpacked is removed again on every failure before the frame is in
// place. "frames" told, then the entry, or "the copy did not take".
FrameResult<library::Offer> adopt_zip(Daemon& d, std::string_view archive, const library::Consent& consent);

// Rewrites a library frame's own source from a page: a sent frame.json
// parsed and held to `consent`, the frame's source found, its present
// state kept as a snapshot labelled `label` (a failure stops all), the set
// checked and written; then the home rescanned, the frame's sessions
// reloaded and "frames" told. A failure before the write is done runs
// none of these.
FrameResult<void> set_tool_files(Daemon& d, std::string_view id, const remix::WriteSet& files,
                                 const library::Consent& consent, std::string_view label);

// After the library changed: rescans the home when it is live here, so that
// the library's files reach the person's other devices; a scan that logged
// something marks the home touched. A failed scan goes to standard error
// only. Never fails.
void library_written(Daemon& d);

}  // namespace tarnwick::daemon
