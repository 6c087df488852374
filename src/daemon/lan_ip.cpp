#include "daemon/lan_ip.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace tarnwick::daemon {
namespace {

bool private_v4(std::uint32_t host_order) {
    const std::uint32_t a = host_order >> 24;
    const std::uint32_t b = (host_order >> 16) & 0xff;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

}  // namespace

std::optional<std::string> lan_ip() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> any;
    std::optional<std::string> found;
    for (ifaddrs* at = list; at != nullptr && !found; at = at->ifa_next) {
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
        if ((at->ifa_flags & IFF_UP) == 0 || (at->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        if (private_v4(ntohl(v4->sin_addr.s_addr)))
            found = text;
        else if (!any)
            any = text;
    }
    ::freeifaddrs(list);
    return found ? found : any;
}

}  // namespace tarnwick::daemon
