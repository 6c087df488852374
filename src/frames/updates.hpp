#pragma once
// Frames installed from a catalog and their newer copies: the catalog's
// marks in a frame's frame.json, the version a folder holds, where an
// item's files lie on this computer, the list of updates on offer and the
// application of one. A frame the person changed, copied, adopted or
// unpacked is theirs and is never offered an update.
//
// Synchronous file (and, for a catalog package, network) work that blocks
// and takes no lock; async callers run it on the blocking pool. Two updates
// of one frame at once share its staging names: callers keep them apart.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tarnwick::updates {

// The version a folder holds: its frame.json's `modified_at` when that is
// text that is not blank (answered untrimmed), else the folder's
// fingerprint.
std::string version_of(const std::filesystem::path& folder);

// Records that `folder` holds `item` of the catalog `source` at `version`:
// sets catalog_source, catalog_item_id, catalog_version and installed_hash
// (the fingerprint, taken before the marks are written) and drops
// modified_by_user.
Result<void> stamp(const std::filesystem::path& folder, std::string_view source, std::string_view item,
                   std::string_view version);

// A copied or adopted frame: forked_from set to `from`, modified_by_user to
// true.
Result<void> mark_forked(const std::filesystem::path& folder, std::string_view from);
// A frame the person changed or unpacked: modified_by_user set to true.
Result<void> mark_mine(const std::filesystem::path& folder);

// Each mark reads frame.json (a missing file is an empty object; another
// read failure or a parse failure is returned), refuses anything but an
// object with "frame.json is not a JSON object", and writes the file back
// whole, two-space indented, through a temporary file and a rename, so a
// crash never leaves a frame without a readable manifest.

}  // namespace tarnwick::updates
