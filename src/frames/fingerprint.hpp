#pragma once
// The fingerprint of a frame folder: one digest over its files that tells
// two copies of a frame equal or different, blind to the catalog's marks in
// frame.json and to the frame's data. It belongs to self-update; it lives
// here because the arbiter's start message carries it. Reads the disk and
// blocks; locks nothing; never fails.

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::updates {

// "b3:" and 64 lower-case hexadecimal digits. Entries named "data" or
// ".git" are left out at every depth, links are not followed, and a folder
// or entry that cannot be read is skipped; a file that cannot be read
// counts as empty.
std::string fingerprint(const std::filesystem::path& folder);

// Adds to `out` the paths, relative to `root`, of the regular files under
// `folder` (a folder inside `root`), as the fingerprint lists them.
void walk(const std::filesystem::path& root, const std::filesystem::path& folder,
          std::vector<std::filesystem::path>& out);

}  // namespace tarnwick::updates
