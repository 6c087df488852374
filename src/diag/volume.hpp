#pragma once
// The size and free space of the file system that holds a folder.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarnwick::backup {

struct VolumeSpace {
    std::uint64_t total = 0;  // fragment size × blocks
    std::uint64_t free = 0;   // fragment size × blocks available to unprivileged users
};
// None when the file system cannot be asked.
std::optional<VolumeSpace> volume_space(const std::filesystem::path& folder);

}  // namespace tarnwick::backup
