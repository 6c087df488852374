#pragma once
// Which row keys are reserved: rows the access rules govern (members,
// settings, publishing, links, doors, sessions, seats, grants, offers, hosts
// and the person's own rows). A merge puts only these to its caller's check.

#include <array>
#include <string_view>

namespace tarnwick::roles {

inline constexpr std::array<std::string_view, 11> k_reserved_prefixes = {
    "member/", "settings/", "publish/", "link/", "door/", "session/", "seat/", "allow/", "offer/", "host/", "me/"};

// True when the key begins with one of the reserved prefixes, slash included.
bool is_reserved(std::string_view key);

}  // namespace tarnwick::roles
