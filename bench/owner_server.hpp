#pragma once
// An in-process daemon's whole router served by the real local web server
// on 127.0.0.1, and one keep-alive HTTP/1.1 connection signed in to its
// owner API: the road a room's requests take, for the benches that time a
// route against the daemon calls it answers with. Main thread; a failure
// ends the bench.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/owner.hpp"
#include "daemon/runtime.hpp"
#include "util/json.hpp"
#include "web/server.hpp"
#include "web/site.hpp"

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

// One keep-alive HTTP/1.1 connection, a request at a time; an answer is
// read to the end of the body its content-length gives.
class Connection {
public:
    explicit Connection(std::uint16_t port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connecting");
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The status and the body.
    std::pair<int, std::string> ask(const std::string& method, const std::string& target, const std::string& token,
                                    const std::string& body = {}) {
        std::string wire = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        if (!token.empty()) wire += "Authorization: Bearer " + token + "\r\n";
        if (!body.empty()) wire += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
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
            if (const auto at = head.find(name); at != std::string::npos) length = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
        const int status = std::atoi(head.c_str() + head.find(' ') + 1);
        // The rest of the body goes straight from the socket into the answer,
        // so that a bench of a large answer times the server rather than
        // copies of this client's own.
        const std::size_t have = std::min(kept_.size() - (end + 4), length);
        std::string answer;
        answer.resize_and_overwrite(length, [&](char* bytes, std::size_t) {
            std::memcpy(bytes, kept_.data() + end + 4, have);
            for (std::size_t got = have; got < length;) {
                const ssize_t n = ::recv(fd_, bytes + got, length - got, 0);
                if (n <= 0) die("the server closed the connection");
                got += static_cast<std::size_t>(n);
            }
            return length;
        });
        kept_.erase(0, end + 4 + have);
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

// The router of `held` on its own runtime (two threads, two blocking), and
// a connection signed in with a bootstrap code as the local owner.
class OwnerServer {
public:
    explicit OwnerServer(const std::shared_ptr<daemon::Daemon>& held)
        : site_(web::full_router(held, web::runtime_after(runtime_), web::runtime_blocking(runtime_))) {
        const auto [fd, port] = loopback_listener();
        auto started = web::start_server(runtime_, site_, fd, web::Listener::loopback);
        if (!started) die("starting the web server: " + started.error().message);
        server_ = *started;
        connection_ = std::make_unique<Connection>(port);
        const std::string code = daemon::mint_bootstrap_for(*held, daemon::Principal{});
        const auto [signed_in, session] = connection_->ask("POST", "/owner/api/session", "", json{{"code", code}}.dump());
        const json parsed = json::parse(session, nullptr, false);
        if (signed_in != 200 || !parsed.contains("token")) die("signing in: " + session);
        token_ = parsed["token"].get<std::string>();
    }
    ~OwnerServer() {
        connection_.reset();
        server_->stop();
        (void)server_->drained(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
    OwnerServer(const OwnerServer&) = delete;
    OwnerServer& operator=(const OwnerServer&) = delete;

    // One request with the session's token: the status and the body.
    std::pair<int, std::string> ask(const std::string& method, const std::string& target, const std::string& body = {}) {
        return connection_->ask(method, target, token_, body);
    }

private:
    daemon::Runtime runtime_{2, 2};
    std::shared_ptr<web::Site> site_;
    std::shared_ptr<web::WebServer> server_;
    std::unique_ptr<Connection> connection_;
    std::string token_;
};

}  // namespace tarnwick::bench
