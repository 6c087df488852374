/*
 * One background thread accepts a connection, reads one request, records it, answers and closes
 * before taking the next. The script is asked first; without a script, or when it returns nullopt,
 * the path-to-body store answers. Tests call in from their own thread, so the script, the request
 * list and the store are guarded by one mutex. ScopedEnv stands apart from this and ties a change
 * of the environment to an object's lifetime.
 */
#pragma once
// A small record relay on loopback for the tests: PUT stores a body under
// its path, GET gives it back, and a script can answer otherwise (any
// status, body and headers, after a delay, or never).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/utf8.hpp"

namespace tarnwick::testing {

struct RelayRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in small letters
    std::string body;
};

// The tests fill this by position, as in {404, "", {}, {}, false}, so moving or inserting a field
// breaks or silently changes those replies.
struct RelayReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The wait happens on the only serving thread, so it holds up later connections as well.
    std::chrono::milliseconds delay{0};
    bool never = false;  // accept, read, and never answer
};

class TestRelay {
public:
    // Return nullopt to let the relay store and serve as usual.
    using Script = std::function<std::optional<RelayReply>(const RelayRequest&)>;

    // `ip`: an IPv4 address to listen on (one of a namespace the caller
    // is inside of while this is made), else loopback.
    explicit TestRelay(std::string ip = "127.0.0.1") : ip_(std::move(ip)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip_.c_str(), &addr.sin_addr);
        // Port 0 lets the kernel pick a free port, which getsockname reads back below. Several
        // relays can therefore run side by side.
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket already listens and the members declared after thread_
        // (the mutex, script and store) exist. A client that connects before the first poll waits
        // in the backlog.
        thread_ = std::thread([this] { serve(); });
    }
    ~TestRelay() {
        // The order matters: raise the flag, join, and only then close the socket, so that the
        // thread never polls a closed descriptor. An idle thread sees the flag within about 20 ms;
        // one in the middle of a request finishes its wait first.
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string url() const { return "http://" + ip_ + ":" + std::to_string(port_); }
    void script(Script s) {
        std::lock_guard lock(mutex_);
        script_ = std::move(s);
    }
    // Returns a copy, so a test can walk the list while further requests arrive.
    std::vector<RelayRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The bodies of the PUTs of an address, in arrival order.
    std::vector<std::string> puts_of(const std::string& address) const {
        std::vector<std::string> out;
        // requests() takes the mutex itself. It must not be held here, since std::mutex cannot be
        // locked twice by one thread.
        for (const auto& request : requests())
            if (request.method == "PUT" && request.path == "/" + address) out.push_back(request.body);
        return out;
    }
    // Waits, looking every `every`, until `count` PUTs of the address came
    // (pushes in the background land when they land); false after `patience`.
    bool wait_puts(const std::string& address, std::size_t count, std::chrono::milliseconds patience,
                   std::chrono::milliseconds every) const {
        const auto until = std::chrono::steady_clock::now() + patience;
        // The count is looked at before the clock in every round, so PUTs that are already there
        // give true even with zero patience.
        while (puts_of(address).size() < count) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(every);
        }
        return true;
    }
    // Takes the path with its leading slash, unlike puts_of, which adds the slash to an address. A
    // PUT answered by a script is recorded but not stored.
    std::optional<std::string> stored(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = store_.find(path);
        if (it == store_.end()) return std::nullopt;
        return it->second;
    }
    void put_stored(const std::string& path, std::string body) {
        std::lock_guard lock(mutex_);
        store_[path] = std::move(body);
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The short time-out lets the loop look at stopping_ even when nobody connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) continue;
            handle(conn);
            ::close(conn);
        }
    }

    // Appends what one recv delivers. False means two seconds of silence, a closed connection or
    // an error, and handle then gives up without answering.
    static bool read_some(int conn, std::string& into) {
        char buf[4096];
        pollfd p{conn, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return false;
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    void handle(int conn) {
        std::string data;
        std::size_t head_end;
        // Searches all the data again after each read, so a blank line split between two reads is
        // still found.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
            if (!read_some(conn, data)) return;
        RelayRequest req;
        const std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        req.method = first.substr(0, first.find(' '));
        // "PUT /abc HTTP/1.1" first becomes "/abc HTTP/1.1", and the next line cuts it at the
        // space to "/abc".
        req.path = first.substr(first.find(' ') + 1);
        req.path = req.path.substr(0, req.path.find(' '));
        std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
            std::size_t end = head.find("\r\n", at);
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(at, end - at);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                const std::string name = ascii_lower(line.substr(0, colon));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // A repeated header replaces the earlier one, so only its last value is kept.
                req.headers[name] = value;
            }
            at = end + 2;
        }
        std::size_t length = 0;
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
        // The read that completed the head may already hold the start of the body; the loop below
        // fetches only what is missing. Without a Content-Length the body is empty.
        std::string body = data.substr(head_end + 4);
        while (body.size() < length)
            if (!read_some(conn, body)) return;
        req.body = body.substr(0, length);

        Script script;
        {
            // Recorded before answering, so a test sees the request once its client call returns,
            // even if the reply never came. The script is copied and run outside the lock, which
            // lets it call the relay's own methods without deadlock.
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
            script = script_;
        }
        std::optional<RelayReply> reply = script ? script(req) : std::nullopt;
        if (!reply) reply = standard(req);
        // Keeps the connection open until the relay is destroyed. Returning earlier would close
        // it, and the client would see an end instead of silence.
        if (reply->never) {
            while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return;
        }
        if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
        std::string out = "HTTP/1.1 " + std::to_string(reply->status) + " Reason\r\nContent-Length: " +
                          std::to_string(reply->body.size()) + "\r\nConnection: close\r\n";
        for (const auto& [k, v] : reply->headers) out += k + ": " + v + "\r\n";
        out += "\r\n" + reply->body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error here instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // Locks the mutex itself, so handle calls it with the lock released. A method other than PUT
    // is served as a GET.
    RelayReply standard(const RelayRequest& req) {
        std::lock_guard lock(mutex_);
        if (req.method == "PUT") {
            store_[req.path] = req.body;
            return RelayReply{204, "", {}, {}, false};
        }
        auto it = store_.find(req.path);
        if (it == store_.end()) return RelayReply{404, "", {}, {}, false};
        return RelayReply{200, it->second, {}, {}, false};
    }

    std::string ip_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    Script script_;
    std::vector<RelayRequest> requests_;
    std::map<std::string, std::string> store_;
};

// Sets or clears an environment variable for one test, restoring it after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string because setenv may invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* name_;
    // Empty optional means the variable was unset, which differs from set to an empty string; the
    // destructor restores either state.
    std::optional<std::string> old_;
};

}  // namespace tarnwick::testing
