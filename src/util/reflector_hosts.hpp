#pragma once
// The host names of the built-in reflectors, in the order the tokens m1 to
// m4 name them. Kept here, below the record substrate and the transport,
// because both read them: the executor expands a token, the reflector link
// writes one.

#include <array>
#include <string_view>

namespace tarnwick::hail {

inline constexpr std::array<std::string_view, 4> k_reflector_hosts = {
    "m1.reflector.tarnwick.net", "m2.reflector.tarnwick.net", "m3.reflector.tarnwick.net",
    "m4.reflector.tarnwick.net"};

}  // namespace tarnwick::hail
