#pragma once
// What the folder operations' sources share; not for other callers.

#include <filesystem>

#include "util/result.hpp"

namespace tarnwick::remix::parts {

// Creates `folder` and its missing parents (0777 before the umask), without
// the flushes of `make_folders`: a copy or an unpack that a power cut tears
// is made again from its source.
Result<void> make_path(const std::filesystem::path& folder);

}  // namespace tarnwick::remix::parts
