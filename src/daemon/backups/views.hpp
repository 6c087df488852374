#pragma once
// What people see of the backups folder: the owner's backups page, the
// snapshots of one space, and the earlier contents of a space's files as
// far as this device's snapshots hold them. They only read, and list the
// snapshots afresh on every call. Blocking (the disk): call them where a
// thread may block.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backups.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::string_view k_bad_path = "bad path";

// The backups page: `cap`, `cap_pct`, `days`, `now`, `on`, `over`,
// `snapshots` (newest first), `used` (`at`, `frame`, `profile`, `space`),
// keys in byte order. `cap` is the last sweep's, else the share of the
// volume the settings allow, else null. Never fails.
ordered_json backups_info(Daemon& d);

// The space snapshots of exactly that address, newest first; a missing
// folder gives none.
std::vector<backup::Snapshot> space_snapshots(Daemon& d, std::string_view address);

// Where a file of `folder` at `rel` ("/"-separated) is kept in a snapshot
// of that kind: the path itself in a space snapshot; in a profile snapshot
// the folder's place in the profile folder, "/" and the path, none when the
// folder lies outside it; none in a frame snapshot.
std::optional<std::string> snapshot_path(const Daemon& d, backup::Kind kind, const std::filesystem::path& folder,
                                         std::string_view rel);

// One earlier content of a file, and the snapshot that holds it.
struct Version {
    std::string id;
    std::uint64_t at = 0;
    std::string label;
    backup::Kind kind = backup::Kind::space;
    std::string h;
    std::uint64_t n = 0;

    bool operator==(const Version&) const = default;
    ordered_json to_json() const;  // keys in byte order
};
// Newest snapshot first; every content once, never the one on disk now.
using Versions = std::vector<Version>;
// Space path -> its versions; files without any are absent.
using FolderVersions = std::map<std::string, Versions>;
ordered_json versions_json(const Versions& versions);
ordered_json versions_json(const FolderVersions& versions);  // paths in byte order

// The versions of every file directly in the folder ("/"-separated;
// leading and trailing "/" ignored; empty is the root) of the own space at
// the address, else of this device's copy. "bad path"; the copy lookup's
// error; a snapshot's list that cannot be read fails the whole call.
Result<FolderVersions> versions_under(Daemon& d, std::string_view address, std::string_view folder);
// The versions of one file; errors as above.
Result<Versions> file_versions(Daemon& d, std::string_view address, std::string_view path);

}  // namespace tarnwick::daemon
