/*
 * Asks statvfs about the file system behind a path and turns its block counts into bytes.
 */
#include "diag/volume.hpp"

#include <sys/statvfs.h>

namespace tarnwick::backup {

std::optional<VolumeSpace> volume_space(const std::filesystem::path& folder) {
    struct statvfs stats {};
    if (::statvfs(folder.c_str(), &stats) != 0) return std::nullopt;
    // Both counts are in fragments; the block size stands in when the fragment size is reported as
    // zero.
    const std::uint64_t fragment = stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize;
    return VolumeSpace{fragment * static_cast<std::uint64_t>(stats.f_blocks),
                       fragment * static_cast<std::uint64_t>(stats.f_bavail)};
}

}  // namespace tarnwick::backup
