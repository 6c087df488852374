#pragma once
// A datagram relay on 127.0.0.1 in front of one server port: each client
// address gets an upstream socket of its own, and `cut` silences every
// client seen so far, both ways, as a server process that ended without
// closing its connections would. Clients that come after the cut are
// relayed again, as to a server started anew on the same port. A relay
// made with a `longest` datagram drops every longer one, both ways, as a
// reader with small buffers or a path with a small MTU would. After
// `record`, every datagram that reaches it is kept, so that a test can say what
// went over the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick::net::test {

class CutRelay {
public:
    explicit CutRelay(std::uint16_t server_port, std::size_t longest = 65'536)
        : server_port_(server_port), longest_(longest) {
        front_ = bound_socket();
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~CutRelay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        for (const auto& [fd, client] : clients_) ::close(fd);
    }
    CutRelay(const CutRelay&) = delete;
    CutRelay& operator=(const CutRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // Datagrams dropped for being longer than `longest`.
    std::size_t dropped() const { return dropped_; }
    // From now on every datagram that reaches the relay, either way, is kept.
    void record() { recording_ = true; }
    // How many kept datagrams hold `bytes`, and how many were kept.
    std::size_t carrying(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        std::size_t found = 0;
        for (const auto& datagram : kept_)
            if (datagram.find(bytes) != std::string::npos) ++found;
        return found;
    }
    std::size_t kept() {
        std::lock_guard lock(mutex_);
        return kept_.size();
    }
    // From now on nothing passes for the clients seen so far.
    void cut() {
        std::lock_guard lock(mutex_);
        for (const auto& [fd, client] : clients_) silenced_.insert(fd);
    }

private:
    static int bound_socket() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = 0;
        ::inet_pton(AF_INET, "127.0.0.1", &any.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
        return fd;
    }
    static std::string key_of(const sockaddr_in& a) {
        return std::string(reinterpret_cast<const char*>(&a.sin_addr), sizeof a.sin_addr) +
               std::string(reinterpret_cast<const char*>(&a.sin_port), sizeof a.sin_port);
    }

    void run() {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(server_port_);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        std::vector<char> buffer(65'536);
        while (!stop_) {
            std::vector<pollfd> fds{{front_, POLLIN, 0}};
            {
                std::lock_guard lock(mutex_);
                for (const auto& [fd, client] : clients_) fds.push_back({fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (const auto& p : fds) {
                if ((p.revents & POLLIN) == 0) continue;
                sockaddr_in from{};
                socklen_t size = sizeof from;
                const ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
                if (n < 0) continue;
                if (static_cast<std::size_t>(n) > longest_) {
                    ++dropped_;
                    continue;
                }
                std::lock_guard lock(mutex_);
                if (recording_) kept_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
                if (p.fd == front_) {
                    const std::string key = key_of(from);
                    auto it = upstream_.find(key);
                    if (it == upstream_.end()) {
                        const int up = bound_socket();
                        it = upstream_.emplace(key, up).first;
                        clients_.emplace(up, from);
                    }
                    if (silenced_.contains(it->second)) continue;
                    ::sendto(it->second, buffer.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<const sockaddr*>(&server), sizeof server);
                } else {
                    if (silenced_.contains(p.fd)) continue;
                    const sockaddr_in& client = clients_.at(p.fd);
                    ::sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<const sockaddr*>(&client), sizeof client);
                }
            }
        }
    }

    std::uint16_t server_port_;
    std::size_t longest_;
    std::atomic<std::size_t> dropped_{0};
    int front_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> recording_{false};
    std::mutex mutex_;
    std::vector<std::string> kept_;
    std::map<std::string, int> upstream_;     // client address -> upstream socket
    std::map<int, sockaddr_in> clients_;      // upstream socket -> client address
    std::set<int> silenced_;
    std::thread thread_;
};

}  // namespace tarnwick::net::test
