/*
 * Opens a client connection to the control socket in a profile's folder. `is_live` is that same
 * connection, made and dropped, so a socket file nobody listens on does not count as live.
 */
#include "daemon/control_probe.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/env.hpp"

namespace tarnwick::control {

// On success the caller owns the descriptor and must close it.
Result<int> connect(const std::filesystem::path& folder) {
    const std::string text = (folder / "control.sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that just fills the array is refused too, since the copy below includes the closing
    // NUL.
    if (text.size() >= sizeof addr.sun_path) return fail(ErrorKind::invalid, "the path " + text + " is too long for a socket");
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(io_error("socket", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Kept before `close`, which may overwrite `errno`.
        const int err = errno;
        ::close(fd);
        return fail(err == ENOENT ? ErrorKind::not_found : ErrorKind::unavailable, std::strerror(err));
    }
    return fd;
}

bool is_live(const std::filesystem::path& folder) {
    auto fd = connect(folder);
    if (!fd) return false;
    ::close(*fd);
    return true;
}

}  // namespace tarnwick::control
