#include "frames/settle.hpp"

namespace tarnwick::library {

Result<void> settle(const std::filesystem::path&) {
    return seam("the frames library is settled by the frames library area, which is not built yet");
}

Result<std::optional<std::filesystem::path>> shipped_root() {
    return seam("the frames that ship with the program are found by the frames library area, which is not built yet");
}

Result<void> sync_bundled(const std::filesystem::path&, const std::filesystem::path&) {
    return seam("the frames that ship with the program are copied in by the frames library area, which is not built yet");
}

}  // namespace tarnwick::library

namespace tarnwick::renamed {

Result<void> bring_forward(const std::filesystem::path&) {
    return seam("old frame ids are brought forward by the frames library area, which is not built yet");
}

}  // namespace tarnwick::renamed
