#pragma once
// A listening socket on loopback for an in-process web server, and one
// keep-alive HTTP/1.1 connection to it asking a request at a time, for the
// benches that time the owner routes over the real server. Blocking; one
// thread per connection; a failure ends the bench.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "bench_util.hpp"

namespace tarnwick::bench {

// A listening socket on 127.0.0.1 at a port the kernel picks.
inline std::pair<int, std::uint16_t> loopback_listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
        die("a listening socket");
    return {fd, ntohs(at.sin_port)};
}

// An answer is read to the end of the body its content-length gives.
class KeptConnection {
public:
    explicit KeptConnection(std::uint16_t port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connecting");
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~KeptConnection() { ::close(fd_); }
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

    // The status and the body.
    std::pair<int, std::string> ask(const std::string& method, const std::string& target, const std::string& token,
                                    const std::string& body = {}) {
        std::string wire = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        if (!token.empty()) wire += "Authorization: Bearer " + token + "\r\n";
        if (!body.empty())
            wire += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        wire += "\r\n" + body;
        for (std::size_t sent = 0; sent < wire.size();) {
            const ssize_t n = ::send(fd_, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) die("sending a request");
            sent += static_cast<std::size_t>(n);
        }
        std::size_t end = std::string::npos;
        while ((end = kept_.find("\r\n\r\n")) == std::string::npos) more();
        const std::string head = kept_.substr(0, end);
        std::size_t length = 0;
        for (const char* name : {"content-length: ", "Content-Length: "})
            if (const auto at = head.find(name); at != std::string::npos)
                length = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
        while (kept_.size() < end + 4 + length) more();
        const int status = std::atoi(head.c_str() + head.find(' ') + 1);
        std::string answer = kept_.substr(end + 4, length);
        kept_.erase(0, end + 4 + length);
        return {status, std::move(answer)};
    }

private:
    void more() {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) die("the server closed the connection");
        kept_.append(buffer, static_cast<std::size_t>(n));
    }
    int fd_ = -1;
    std::uint16_t port_;
    std::string kept_;
};

}  // namespace tarnwick::bench
