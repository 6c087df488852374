#pragma once
// A TCP listener on loopback that takes connections and never speaks: the
// kernel completes each TCP handshake, and a TLS client then waits for an
// answer that never comes, until its own limits end the call. For tests of
// HTTPS clients' time-outs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::testing {

class SilentTcp {
public:
    SilentTcp() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(fd_, 8);
        socklen_t size = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
        port_ = ntohs(at.sin_port);
    }
    ~SilentTcp() {
        for (const int c : taken_) ::close(c);
        ::close(fd_);
    }
    SilentTcp(const SilentTcp&) = delete;
    SilentTcp& operator=(const SilentTcp&) = delete;

    std::string url(const std::string& path = "/t/space") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Connections that came so far.
    std::size_t connections() {
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) taken_.push_back(c);
        return taken_.size();
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::vector<int> taken_;
};

}  // namespace tarnwick::testing
