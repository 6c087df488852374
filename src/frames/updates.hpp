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

#include "frames/catalogs.hpp"
#include "frames/install.hpp"
#include "util/json_fwd.hpp"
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

// One update on offer.
struct Update {
    std::string id;         // the frame folder's name
    std::string name;       // the frame's name, else the id
    std::string source;     // its catalog_source
    std::string item;       // its catalog_item_id, else the id
    std::string have;       // the installed catalog_version, "" when none
    std::string offered;    // the version the catalog offers
    std::string needs_app;  // the offered version's app_version_min
    bool blocked = false;   // this program is older than needs_app

    bool operator==(const Update&) const = default;
};

// The members in the order above, needs_app left out when empty.
ordered_json to_json(const Update& update);

// The catalogs as read for the person: the configured source and the
// catalog read from it.
using ReadCatalogs = std::vector<std::pair<std::string, library::Catalog>>;

// The folder on this computer that holds the item's files: in the shipped
// frames for "bundled", nowhere for a URL, else in the folder the source
// names; tried as <base>/<item>, <base>/frames/<item>, <base>/examples/<item>,
// the first holding a regular frame.json. None for an item that is not one
// plain name.
std::optional<std::filesystem::path> source_folder(std::string_view source, std::string_view item);

// The updates on offer for the frames of `profile`, in the order of their
// folders' paths. A frame the person changed since it was installed (its
// fingerprint is not its installed_hash) is marked theirs on the way and is
// never offered again. Never fails: what cannot be read is passed over.
std::vector<Update> available(const std::filesystem::path& profile, const ReadCatalogs& catalogs);

// Installs the offered version in place of the frame, keeping its `data`.
// The new copy is built and checked against `consent` in the profile's
// staging folder and swapped in by renames: until the new copy stands the
// old one can always be put back, and a failure puts it back with its data.
std::expected<void, library::InstallFailure> apply(const std::filesystem::path& profile, const Update& update,
                                                   const ReadCatalogs& catalogs, const library::Consent& consent);

// Puts back what an update of the frame `id` that stopped half-way left in
// the staging folder: the old copy when the frame folder is missing, and a
// `data` folder the frame folder lacks. Never removes a folder holding a
// `data`. Run at start for every update left behind, and by `apply` first.
Result<void> recover(const std::filesystem::path& profile, std::string_view id);
// `recover` for every frame whose update left something in the staging
// folder; failures are said on standard error.
void recover_all(const std::filesystem::path& profile);

// Each mark reads frame.json (a missing file is an empty object; another
// read failure or a parse failure is returned), refuses anything but an
// object with "frame.json is not a JSON object", and writes the file back
// whole, two-space indented, through a temporary file and a rename, so a
// crash never leaves a frame without a readable manifest.

}  // namespace tarnwick::updates
