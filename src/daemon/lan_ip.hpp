#pragma once
// This computer's LAN IPv4 address as chosen for outbound traffic: the local
// address a UDP socket takes when connected towards a documentation address
// (connecting sends no packet); none when there is no such route.

#include <optional>
#include <string>

namespace tarnwick::daemon {

std::optional<std::string> lan_ip();

}  // namespace tarnwick::daemon
