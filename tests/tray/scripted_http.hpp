/*
 * Runs a small HTTP server inside the test process. One thread accepts connections and gives each
 * to `answer`, which parses the request, records it, wakes the waiters, calls the handler and
 * sends the reply. One mutex and one condition variable serve both the test's waits and the
 * handlers' waits, so a recorded request, `poke` and `stop` wake them all. The destructor stops
 * the server and joins its threads before the handler and the records are destroyed.
 */
#pragma once
// A loopback HTTP/1.1 server whose answers a test writes as a function of
// the request (method, target with its query, the authorization header and
// the body), each connection answered on a thread of its own so that an
// answer may wait, as a long poll does. Every request is kept in order.
// The handler must not wait past the server's end: `stop` wakes waits on
// `stopping()`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

struct Asked {
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
};

struct Answer {
    int status = 200;
    std::string body;
};

class ScriptedHttp {
public:
    using Handler = std::function<Answer(const Asked&)>;

    explicit ScriptedHttp(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one; `getsockname` below reads back
        // which.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("bind");
        socklen_t length = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedHttp() {
        stop();
        // The accept thread is joined first because it is the one that adds to `connections_`;
        // after that the vector no longer changes and can be walked without the lock.
        thread_.join();
        for (auto& t : connections_) t.join();
        ::close(fd_);
    }
    ScriptedHttp(const ScriptedHttp&) = delete;
    ScriptedHttp& operator=(const ScriptedHttp&) = delete;

    std::uint16_t port() const { return port_; }
    void stop() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        cv_.notify_all();
    }
    bool stopping() const { return stop_; }
    // Waits (at most `patience`) for a request that `pred` accepts; the
    // requests seen so far are passed.
    bool wait_for(const std::function<bool(const std::vector<Asked>&)>& pred,
                  std::chrono::seconds patience = std::chrono::seconds(60)) {
        // `pred` runs with the mutex held, so it must not call `asked` or `poke`. After a `stop`
        // it still decides the result: while it is false, the wait goes on until `patience` ends.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, patience, [&] { return pred(asked_); });
    }
    std::vector<Asked> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // For handlers that wait: woken by every request and by `stop`.
    void wait_in_handler(const std::function<bool()>& until) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || until(); });
    }
    // Change the state a handler waits on first, then call this. Because the mutex is taken before
    // notifying, a waiter has either seen the new value or is already asleep and gets woken.
    void poke() {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit makes the loop look at `stop_` again, as `stop` does not interrupt
            // the poll.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, c] {
                answer(c);
                ::close(c);
            });
        }
    }

    // `name` must be in lower case, since only the copy of the head is lowered; the value comes
    // from the original, so a token keeps its case. The 3 skips the line break and the colon: in
    // "GET / HTTP/1.1" followed by "content-length: 5" the match is at 14, `start` is 14 + 14 + 3
    // = 31, and skipping the space gives "5".
    static std::string header(const std::string& head, const std::string& name) {
        std::string lower = head;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos) return {};
        auto start = at + name.size() + 3;
        while (start < head.size() && head[start] == ' ') ++start;
        return head.substr(start, head.find("\r\n", start) - start);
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
        const std::size_t head_end = request.find("\r\n\r\n") + 4;
        const std::string head = request.substr(0, head_end);
        Asked asked;
        asked.method = head.substr(0, head.find(' '));
        const auto first = head.find(' ') + 1;
        asked.target = head.substr(first, head.find(' ', first) - first);
        asked.authorization = header(head, "authorization");
        // Body bytes that arrived together with the head are kept here; the loop below reads only
        // what is still owed.
        asked.body = request.substr(head_end);
        const std::string length = header(head, "content-length");
        const std::size_t want = length.empty() ? 0 : std::stoul(length);
        while (asked.body.size() < want) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t got = ::recv(c, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            asked.body.append(buffer, static_cast<std::size_t>(got));
        }
        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler runs, so a test can see a long poll while it is still
            // being held.
            asked_.push_back(asked);
            cv_.notify_all();
        }
        // Called without the mutex, so the handler may use `wait_in_handler`, and several handlers
        // may run at once.
        const Answer reply = handler_(asked);
        const std::string text = "HTTP/1.1 " + std::to_string(reply.status) +
                                 " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
        std::size_t at = 0;
        while (at < text.size()) {
            // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a
            // SIGPIPE that would end the test process.
            const ssize_t sent = ::send(c, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return;
            at += static_cast<std::size_t>(sent);
        }
    }

    Handler handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Asked> asked_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

}  // namespace tarnwick::testing
