/*
 * Builds one sentence from two fixed wordings, chosen by whether a device name is given; an empty
 * name still picks the device wording.
 */
#include "release/update_hint.hpp"

namespace tarnwick::release {

std::string update_hint(std::string_view version, std::optional<std::string_view> device) {
    const std::string how = device ? "Devices › " + std::string(*device) + " › Update, on another of your devices,"
                                   : std::string("Update and restart in the control room");
    return "daemon: Tarnwick " + std::string(version) + " is available; " + how + " installs it";
}

}  // namespace tarnwick::release
