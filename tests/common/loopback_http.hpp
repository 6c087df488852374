#pragma once
// A tiny HTTP/1.1 server on loopback (127.0.0.1, or another 127/8 address
// given) for tests and benchmarks: answers requests of any method from a
// table of paths (status and body; the `otherwise` answer, else 404, for the
// rest), one connection at a time, each closed after its answer. It serves
// at most `max_requests` requests, counts what it served per path, keeps
// the paths asked in order and the last request body sent to each path (as
// its Content-Length gives it), and stops when destroyed (its accept loop
// wakes every 50 ms to look).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick::testing {

class LoopbackHttp {
public:
    struct Reply {
        Reply(int status = 200, std::string body = {}, std::size_t pad = 0, std::optional<std::size_t> declared = {})
            : status(status), body(std::move(body)), pad(pad), declared(declared) {}
        int status = 200;
        std::string body;
        // This many bytes 'x' follow the body, made as they are sent (a
        // large release without holding it twice).
        std::size_t pad = 0;
        // The length the head declares, when not what is sent: a longer one
        // makes an answer cut short, its connection closed after what was sent.
        std::optional<std::size_t> declared;
    };

    explicit LoopbackHttp(std::size_t max_requests = 1000, std::uint32_t address = INADDR_LOOPBACK)
        : address_(address), left_(max_requests) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(address);
        at.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("bind");
        socklen_t length = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttp() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    std::string url(const std::string& path) const { return "http://" + host() + path; }
    // "<address>:<port>".
    std::string host() const {
        in_addr a{htonl(address_)};
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        return std::string(text) + ":" + std::to_string(port_);
    }
    std::uint16_t port() const { return port_; }
    void put(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }
    // The body of the last request to the path; empty when none came.
    std::string last_body(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = bodies_.find(path);
        return it == bodies_.end() ? std::string() : it->second;
    }
    void otherwise(Reply reply) {
        std::lock_guard lock(mutex_);
        otherwise_ = std::move(reply);
    }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    std::size_t served(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(path);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    void serve() {
        while (!stop_ && left_ > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            --left_;
            answer(c);
            ::close(c);
        }
    }

    void answer(int c) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            const ssize_t got = ::recv(c, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const auto first_space = request.find(' ');
        const auto second_space = request.find(' ', first_space + 1);
        const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
        const std::size_t head_end = request.find("\r\n\r\n") + 4;
        std::string body = request.substr(head_end);
        std::size_t body_length = 0;
        for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"})
            if (const auto at = request.find(name); at != std::string::npos && at < head_end)
                body_length = std::stoul(request.substr(at + std::string_view(name).size()));
        while (body.size() < body_length) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t got = ::recv(c, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            body.append(buffer, static_cast<std::size_t>(got));
        }
        Reply reply{404, "not here"};
        {
            std::lock_guard lock(mutex_);
            if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
            else if (otherwise_) reply = *otherwise_;
            ++counts_[path];
            bodies_[path] = std::move(body);
            paths_.push_back(path);
        }
        const std::size_t length = reply.declared.value_or(reply.body.size() + reply.pad);
        const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                                 std::to_string(length) + "\r\nConnection: close\r\n\r\n";
        if (!send_all(c, head) || !send_all(c, reply.body)) return;
        const std::string filler(std::size_t(1) << 16, 'x');
        for (std::size_t left = reply.pad; left > 0;) {
            const std::size_t piece = std::min(left, filler.size());
            if (!send_all(c, std::string_view(filler).substr(0, piece))) return;
            left -= piece;
        }
    }

    static bool send_all(int c, std::string_view bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t sent = ::send(c, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            at += static_cast<std::size_t>(sent);
        }
        return true;
    }

    int fd_ = -1;
    std::uint32_t address_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::size_t left_;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, std::size_t> counts_;
    std::map<std::string, std::string> bodies_;
    std::optional<Reply> otherwise_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

}  // namespace tarnwick::testing
