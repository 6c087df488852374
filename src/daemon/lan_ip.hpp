#pragma once
// This device's address in the local network: the IPv4 address of the
// first interface that is up, not loopback, and holds a private or
// link-local address; else the first such interface's IPv4 address at all.
// Reads the interface table; any thread.

#include <optional>
#include <string>

namespace tarnwick::daemon {

std::optional<std::string> lan_ip();

}  // namespace tarnwick::daemon
