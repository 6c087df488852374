/*
 * Answers each folder operation with what `seam` makes of a message naming that operation; the
 * path parameters are unnamed, so these bodies read no path and leave the disk alone.
 */
#include "model/space_list.hpp"

namespace tarnwick::space {

Result<void> sweep_removed(const std::filesystem::path&) {
    return seam("removed spaces are cleared by the space model's folder operations, which are not built yet");
}

Result<std::vector<Listed>> all(const std::filesystem::path&) {
    return seam("own spaces are listed by the space model's folder operations, which are not built yet");
}

Result<std::filesystem::path> retire(const std::filesystem::path&, const std::filesystem::path&) {
    return seam("spaces are set aside by the space model's folder operations, which are not built yet");
}

}  // namespace tarnwick::space
