/*
 * Connects a throwaway UDP socket so that the kernel picks a route, then reads the socket's own
 * address back as text; a failure at any step gives no address.
 */
#include "daemon/lan_ip.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::daemon {

std::optional<std::string> lan_ip() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(9);
    (void)::inet_pton(AF_INET, "192.0.2.1", &far.sin_addr);
    sockaddr_in near{};
    socklen_t size = sizeof near;
    std::optional<std::string> found;
    char text[INET_ADDRSTRLEN] = {};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&far), sizeof far) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &size) == 0 && near.sin_addr.s_addr != 0 &&
        ::inet_ntop(AF_INET, &near.sin_addr, text, sizeof text) != nullptr)
        found = std::string(text);
    ::close(fd);
    return found;
}

}  // namespace tarnwick::daemon
