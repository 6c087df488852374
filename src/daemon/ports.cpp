/*
 * Finds out whether a local port accepts connections by trying one without blocking on the connect
 * itself. `answering` hands the work to the runtime's blocking pool, `probe_ports` consults and
 * fills the cache, and `connects` makes the single attempt.
 */
#include "daemon/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/runtime.hpp"

namespace tarnwick::daemon {

bool connects(std::uint16_t port, std::chrono::milliseconds wait) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // A connect still under way is waited for. The socket turns writable on failure as well as
    // success, so SO_ERROR decides which it was.
    if (!answered && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
            int err = 0;
            socklen_t size = sizeof err;
            answered = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) == 0 && err == 0;
        }
    }
    ::close(fd);
    return answered;
}

bool probe_ports(Expiring<std::uint16_t, bool>& cache, const std::vector<std::uint16_t>& ports) {
    for (const std::uint16_t port : ports) {
        // A cached "no" moves on to the next port without a new attempt until the entry expires.
        if (const auto known = cache.get(port)) {
            if (*known) return true;
            continue;
        }
        const bool answered = connects(port);
        cache.put(port, answered);
        if (answered) return true;
    }
    return false;
}

void answering(Daemon& d, std::vector<std::uint16_t> ports, std::function<void(bool)> done) {
    if (ports.empty()) {
        done(false);
        return;
    }
    auto cache = d.caches().answering;
    auto probe = [cache, ports = std::move(ports), done = std::move(done)] { done(probe_ports(*cache, ports)); };
    // Without a current runtime the probe runs here, and the caller waits for it and for `done`.
    if (Runtime* runtime = Runtime::current()) runtime->blocking(std::move(probe));
    else probe();
}

}  // namespace tarnwick::daemon
