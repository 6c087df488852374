#pragma once
// The pure rules of a folder run as a session: the name its fresh id grows
// from and whether another device's runtime text says the same runtime.
// Any thread; no state.

#include <optional>
#include <string>
#include <string_view>

#include "model/space.hpp"

namespace tarnwick::daemon {

// The most characters of a folder's name a fresh session id grows from.
inline constexpr std::size_t k_folder_name_chars = 64;

// The last piece of a wire path made a folder name (lower case, accents
// stripped, only a-z, 0-9 and _), its first 64 characters; empty when
// nothing of it is left.
std::string folder_session_name(std::string_view wire);
// The stem of a fresh id for that folder: its name, or "site".
std::string folder_id_stem(std::string_view wire);
// Whether the runtime text another device wrote (trimmed; none or empty
// read as static) names `runtime`; any other word names neither.
bool runtime_says(const std::optional<std::string>& text, space::Runtime runtime);

}  // namespace tarnwick::daemon
