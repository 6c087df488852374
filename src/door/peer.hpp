#pragma once
// Who a stranger is, for the maps that bound what one stranger may hold:
// an IPv4 address stands for itself, an IPv6 address for its /64, because
// one host is commonly handed a whole /64 and could otherwise take as many
// entries as it likes.

#include <string>
#include <string_view>

namespace tarnwick::door {

// "203.0.113.7" for that address and for "::ffff:203.0.113.7";
// "2001:db8:1:2::/64" for any address of that /64. Text that is no IP
// address is its own group (callers pass addresses the socket gave them).
std::string peer_group(std::string_view ip);

}  // namespace tarnwick::door
