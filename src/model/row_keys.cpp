/*
 * Builds row keys from their parts by plain joining, and splits a device name back into views of
 * the caller's text.
 */
#include "model/row_keys.hpp"

namespace tarnwick::space {

std::string device_name(std::string_view user, std::string_view device) {
    std::string out(user);
    out.push_back('#');
    out.append(device);
    return out;
}

std::string session_key(std::string_view user, std::string_view device, std::string_view session_id) {
    std::string out(k_session_rows);
    out.append(device_name(user, device)).push_back('/');
    out.append(session_id);
    return out;
}

std::string door_key(std::string_view user, std::string_view device) {
    return std::string(k_door_rows) + device_name(user, device);
}

// Nothing separates the two parts: generation 7 gives "settings/cap7".
std::string cap_row_aad(std::uint64_t generation) { return std::string(k_cap_row) + std::to_string(generation); }

std::optional<std::pair<std::string_view, std::string_view>> device_parts(std::string_view name) {
    const auto hash = name.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    const std::string_view user = name.substr(0, hash);
    const std::string_view device = name.substr(hash + 1);
    // A key's tail such as "abc#d1/s5" is refused, since the slash there starts the session id;
    // "abc#d1" gives abc and d1. A second "#" stays in the device part.
    if (user.empty() || device.empty() || device.find('/') != std::string_view::npos) return std::nullopt;
    return std::pair(user, device);
}

}  // namespace tarnwick::space
