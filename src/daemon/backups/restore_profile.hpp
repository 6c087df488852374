#pragma once
// Putting the whole profile folder back as a profile snapshot holds it, on
// the running daemon: the snapshot checked whole first, the present
// profile kept as an automatic snapshot, every space and copy taken down,
// the files written back and what came since deleted, the daemon's state
// read again from disk and everything started again.
//
// Blocking (the disk, the backup thread, closing and opening spaces, the
// closing records' pushes for up to a minute): call it where a thread may
// block. Holds the backup lock from the safety snapshot to the end, so no
// profile snapshot and no sweep runs meanwhile. The vault, the backups
// folder and the rest of what profile snapshots leave out are never
// written or deleted.

#include <cstdint>
#include <string_view>

#include "backup/backups.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// ---- sentences ----
inline constexpr std::string_view k_not_a_profile = "not a backup of the whole profile";
// Followed by the path of the first item whose blob is missing.
inline constexpr std::string_view k_missing_bytes_of = "this backup is missing the bytes of ";

// The label of the automatic snapshot taken before a restore.
std::string before_putting_back(std::string_view id);

// Puts the profile snapshot `id` back. Refused before anything is touched
// when the header or list cannot be read, the snapshot is not of the
// profile, or a blob it names is missing; a failed safety snapshot ends it
// before anything is closed. A failure after the spaces were closed leaves
// them closed (a restart opens them) and tells nothing; the safety
// snapshot then holds the profile as it was. On success the seven topics
// "spaces", "frames", "joined", "display", "devices", "tools", "backups"
// are told in that order; `rows` is always 0.
Result<backup::Restored> restore_profile(Daemon& d, std::string_view id);

}  // namespace tarnwick::daemon
