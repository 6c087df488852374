#pragma once
// Frames coming into the library: a catalog's item installed (and stamped
// with the catalog's marks), a folder of this machine adopted as a linked
// frame, and afterwards the sessions spaces already hold of that frame
// started where their spaces are live.
//
// Blocking (the vault, catalogs over the network, the disk, the frames'
// starts): call on the blocking pool. No lock of its own: two installs of
// one frame at once are the caller's to keep apart.

#include <filesystem>
#include <string_view>

#include "daemon/frames/previews.hpp"
#include "frames/consent.hpp"
#include "frames/library.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The person installs the catalog item `id` under `consent`: refused for an
// id that makes no folder name, a built-in frame's name and a folder that
// holds a frame already (its updates replace it); the first catalog that
// offers the id wins, first from the cached catalogs, then fetched. A frame
// running previews fetched is kept for good instead. The library entry.
FrameResult<library::Offer> install(Daemon& d, std::string_view id, const library::Consent& consent);
// The same install for a preview, which leaves the previews' marks alone.
FrameResult<library::Offer> fetch_frame(Daemon& d, std::string_view id, const library::Consent& consent);
// Adopts a frame folder of this machine (never one that is, holds or lies
// in the profile folder) as a linked frame named by its folder: its library
// entry.
Result<library::Offer> adopt_tool(Daemon& d, const std::filesystem::path& path);
// Starts the sessions of frame `id` (library sessions, no `path`) that live
// own spaces hold and do not run. Never fails.
void start_placed(Daemon& d, std::string_view id);

}  // namespace tarnwick::daemon
