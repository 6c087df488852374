/*
 * Holds stateless helpers for terminal colour, the clock and the service manager's status line.
 * The colour names all go through `wrap`, and the seconds are the milliseconds divided by 1000.
 */
#include "daemon/console.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "util/env.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {

namespace console {

std::string wrap(std::string_view code, std::string_view text) {
    if (::isatty(STDOUT_FILENO) == 0) return std::string(text);
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string ok(std::string_view text) { return wrap("32", text); }
std::string dim(std::string_view text) { return wrap("90", text); }
std::string accent(std::string_view text) { return wrap("1;36", text); }

}  // namespace console

namespace clock {

std::uint64_t now_ms() { return Env::system().now_ms(); }
std::uint64_t now_secs() { return now_ms() / 1000; }

}  // namespace clock

namespace notify {

void status(std::string_view text) {
    const char* target = std::getenv("NOTIFY_SOCKET");
    if (target == nullptr) return;
    const std::string_view where(target);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (utf8_valid(where) && !where.empty() && where.front() == '@') {
        // An abstract name: a NUL in the first byte, then the name.
        const std::string_view name = where.substr(1);
        // The leading NUL takes one byte of `sun_path`, so a name as long as the whole array no
        // longer fits.
        if (name.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        // An abstract name has no terminator: its length decides where it ends. Passing the full
        // struct size would make the trailing zeros part of the name and reach another address.
        // For "@run" the length is the offset of `sun_path` plus 1 plus 3.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
        if (where.empty() || where.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, where.data(), where.size());
        // A path does count its closing NUL, which the zeroed `addr` already supplies.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size() + 1);
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const std::string message = "STATUS=" + std::string(text) + "\n";
    (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                   length);
    ::close(fd);
}

}  // namespace notify

}  // namespace tarnwick::daemon
