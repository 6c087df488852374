#pragma once
// How the reserved rows of a space are keyed: a device of a person is named
// "<person's DID>#<device address>" (the device's own DID), and the
// families of rows put that name, a session id, a seat name or a link name
// after their prefix. Builders validate nothing; `device_parts` splits a
// device name from a key another device wrote. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::space {

inline constexpr std::string_view k_session_rows = "session/";
inline constexpr std::string_view k_door_rows = "door/";
inline constexpr std::string_view k_seat_rows = "seat/";
inline constexpr std::string_view k_allow_rows = "allow/";
inline constexpr std::string_view k_link_rows = "link/";
inline constexpr std::string_view k_preview_rows = "settings/preview/";
inline constexpr std::string_view k_dropped_rows = "settings/dropped/";
inline constexpr std::string_view k_pin_rows = "settings/pin/";
inline constexpr std::string_view k_pinned_file_rows = "settings/pinfile/";
inline constexpr std::string_view k_cap_row = "settings/cap";
inline constexpr std::string_view k_record_key_row = "publish/record";

// "<user>#<device>".
std::string device_name(std::string_view user, std::string_view device);
// "session/<user>#<device>/<id>".
std::string session_key(std::string_view user, std::string_view device, std::string_view session_id);
// "door/<user>#<device>".
std::string door_key(std::string_view user, std::string_view device);
// "settings/cap" followed at once by the generation in decimal: the
// associated data under which generation n of the capability key is sealed.
std::string cap_row_aad(std::uint64_t generation);

// The (user, device) of a device name, split at its first "#"; none when
// there is no "#", either side is empty, or the device side holds a "/".
// The parts view the given text.
std::optional<std::pair<std::string_view, std::string_view>> device_parts(std::string_view name);

}  // namespace tarnwick::space
