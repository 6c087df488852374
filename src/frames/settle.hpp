#pragma once
// What the daemon asks of the frames library when it starts: settle the
// library, bring old built-in frame ids forward, and copy in the frames
// that ship beside the program. Each is a seam until the frames library is
// built; they block on the disk when they are.

#include <filesystem>
#include <optional>

#include "util/result.hpp"

namespace tarnwick::library {

Result<void> settle(const std::filesystem::path& profile);
// The folder of frames that ship beside the program, or none.
Result<std::optional<std::filesystem::path>> shipped_root();
Result<void> sync_bundled(const std::filesystem::path& shipped, const std::filesystem::path& profile);

}  // namespace tarnwick::library

namespace tarnwick::renamed {

// Rewrites old built-in frame ids to their current ids in the profile.
Result<void> bring_forward(const std::filesystem::path& profile);

}  // namespace tarnwick::renamed
