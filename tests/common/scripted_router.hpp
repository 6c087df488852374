#pragma once
// Small routers on 127.0.0.1 that answer what a test scripts, for the port
// mapping client: a TCP server that takes one request per connection and
// answers, holds the connection open, or stays silent; and a UDP server
// that answers each datagram with the scripted datagrams. Each records what
// it was sent. Their threads wake every 20 ms to see whether to stop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <future>

namespace tarnwick::testing {

// A socket bound to `ip` and a port the system picks (or `port`, when set).
inline int bound_socket(int type, std::uint16_t& port, const std::string& ip = "127.0.0.1") {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &at.sin_addr) != 1) throw std::runtime_error("address");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("bind");
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
    return fd;
}

inline bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// One answer per connection, in order; the last one repeats.
struct TcpReply {
    std::string bytes;
    enum class After { close, hold, trickle } after = After::close;
    bool silent = false;  // reads the request and answers nothing
};

class ScriptedTcp {
public:
    // `heard`, when given, is called with each whole request before it is
    // answered (on the server's thread), so a test can act on what the
    // client asked for as a real router would.
    explicit ScriptedTcp(std::vector<TcpReply> replies, std::string ip = "127.0.0.1",
                         std::function<void(const std::string&)> heard = {})
        : replies_(std::move(replies)), ip_(std::move(ip)), heard_(std::move(heard)) {
        fd_ = bound_socket(SOCK_STREAM, port_, ip_);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedTcp() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string host() const { return ip_ + ":" + std::to_string(port_); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Whether the client closed a held or trickled connection while it was
    // still being fed.
    bool client_left() const { return client_left_; }

private:
    void serve() {
        std::size_t next = 0;
        while (!stop_) {
            if (!readable(fd_, 20)) continue;
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            const TcpReply& reply = replies_[std::min(next++, replies_.size() - 1)];
            std::string request;
            char buffer[4096];
            // The request is complete when its body has arrived.
            while (!stop_ && !whole(request)) {
                if (!readable(conn, 20)) continue;
                const auto got = ::recv(conn, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (heard_) heard_(request);
            if (!reply.silent) (void)::send(conn, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
            if (reply.silent || reply.after != TcpReply::After::close) hold(conn, reply);
            ::close(conn);
        }
    }
    void hold(int conn, const TcpReply& reply) {
        char buffer[256];
        while (!stop_) {
            if (reply.after == TcpReply::After::trickle &&
                ::send(conn, "x", 1, MSG_NOSIGNAL) != 1) {  // the client is gone
                client_left_ = true;
                return;
            }
            if (readable(conn, 20) && ::recv(conn, buffer, sizeof buffer, 0) <= 0) {
                client_left_ = true;
                return;
            }
        }
    }
    static bool whole(const std::string& request) {
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const auto at = request.find("Content-Length: ");
        if (at == std::string::npos || at > end) return true;
        return request.size() - (end + 4) >= std::stoul(request.substr(at + 16));
    }

    std::vector<TcpReply> replies_;
    std::string ip_;
    std::function<void(const std::string&)> heard_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> client_left_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Answers the SSDP search on a LAN's router: listens on port 1900 for the
// multicast group on `ip`'s interface and answers from `ip` with `location`.
class SsdpAnswer {
public:
    SsdpAnswer(const std::string& ip, std::string location) : location_(std::move(location)) {
        std::uint16_t port = 1900;
        listen_ = bound_socket(SOCK_DGRAM, port, "0.0.0.0");
        ip_mreq group{};
        ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        ::inet_pton(AF_INET, ip.c_str(), &group.imr_interface);
        if (::setsockopt(listen_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
            throw std::runtime_error("multicast group");
        std::uint16_t any = 0;
        answer_ = bound_socket(SOCK_DGRAM, any, ip);
        thread_ = std::thread([this] { serve(); });
    }
    ~SsdpAnswer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
        ::close(answer_);
    }
    std::size_t searches() const { return searches_; }

private:
    void serve() {
        char buffer[2048];
        while (!stop_) {
            if (!readable(listen_, 20)) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (::recvfrom(listen_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0) continue;
            ++searches_;
            const std::string out = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: " + location_ +
                                    "\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
            (void)::sendto(answer_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    std::string location_;
    int listen_ = -1;
    int answer_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> searches_{0};
    std::thread thread_;
};

// Answers the n-th datagram (from 0) with what `answer` gives for it.
class ScriptedUdp {
public:
    using Answer = std::function<std::vector<std::string>(std::size_t n, const std::string& datagram)>;

    explicit ScriptedUdp(Answer answer, const std::string& ip = "127.0.0.1", std::uint16_t port = 0)
        : answer_(std::move(answer)), port_(port) {
        fd_ = bound_socket(SOCK_DGRAM, port_, ip);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedUdp() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve() {
        char buffer[2048];
        while (!stop_) {
            if (!readable(fd_, 20)) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const auto got =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) continue;
            const std::string datagram(buffer, static_cast<std::size_t>(got));
            std::size_t n = 0;
            {
                std::lock_guard lock(mutex_);
                n = received_.size();
                received_.push_back(datagram);
            }
            for (const std::string& out : answer_(n, datagram))
                (void)::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    Answer answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// An io_context run by one thread for the test's life, and a way to wait
// for an operation's one answer.
class ClientIo {
public:
    ClientIo() : work_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
    ~ClientIo() {
        work_.reset();
        io.stop();
        thread_.join();
    }
    template <class T, class Start>
    T answer(Start start) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        start([promise](T value) { promise->set_value(std::move(value)); });
        return future.get();
    }
    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace tarnwick::testing
