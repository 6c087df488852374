#pragma once
// Where a profile lives: `<data root>/accounts/<name>`, and the folders made
// for it. Only what the vault needs; the rest of the data root's rules
// (finding the root, choosing the profile, the instance file) come later.
//
// Synchronous, no state; any thread. Creating folders blocks on the disk.

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick::vault {

// A profile name becomes a folder name, so it is held to a-z, 0-9, "_" and
// "-", 1 to 64 characters: nothing in it can climb out of `accounts/`, hide
// as a dot file or differ only in letter case.
bool profile_name_ok(std::string_view name);

// `<data root>/accounts/<name>`, or the refusal of a name outside the rule.
// A folder already under `accounts/` whose name breaks the rule is never
// opened through here and is left as it is.
Result<std::filesystem::path> profile_dir(const std::filesystem::path& data_root, std::string_view name);

// Creates the profile folder and its parents. The folder and its parent
// (`accounts/`) are made 0700 when they are made here: they hold the vault,
// its key files and the person's data. Existing folders keep their modes.
Result<void> make_profile_folder(const std::filesystem::path& folder);

}  // namespace tarnwick::vault
