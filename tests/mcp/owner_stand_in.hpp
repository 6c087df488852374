/*
 * Runs small scripted servers on threads of their own, so a client under test talks to real
 * sockets. `Acceptor` owns the listening socket and the loop that takes connections; the two
 * derived classes bind a loopback port or a socket file and hand it a `serve` function. `serve`
 * reads one request, records it under the shared mutex, asks the script and then answers, closes
 * or holds the connection. Scripts therefore run on the acceptor thread, not on the test's.
 * `note_port` has to be called after the owner is built, as the port is known only then.
 */
#pragma once
// A stand-in for a running daemon as the agent server sees it: instance.json
// with the port of a loopback HTTP server whose answers the test scripts,
// and a control socket in the same folder whose answer to each line the
// test scripts too. Each keeps what it was asked, in order.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.hpp"

namespace tarnwick::testing {

// One request as `serve` took it apart; tests receive copies.
struct Asked {
    std::string method;
    std::string target;  // the request target exactly as it came
    std::map<std::string, std::string> headers;  // names in small letters
    std::string body;
};

struct Answer {
    int status = 200;
    std::string body;
};

// Accepts on a listening socket until stopped, one connection at a time.
class Acceptor {
public:
    // By this time a derived class's members are gone, so the derived destructors call `stop`
    // themselves first; here it is a harmless second call.
    ~Acceptor() { stop(); }
    // May be called twice: the second time there is no thread to join and no descriptor to close.
    // It joins the acceptor thread, so a script must not call it.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        // A thread waiting in `hold` would not see the flag by itself, and the join below would
        // wait for ever.
        released_.notify_all();
        if (thread_.joinable()) thread_.join();
        // Closed only after the join, because the loop polls this descriptor until it ends.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Wakes every connection held open by `hold`.
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }

protected:
    // Takes over `fd`, which `stop` closes. Derived constructors call this last, since a
    // connection may reach their `serve` at once.
    void start(int fd, std::function<void(int)> on_connection) {
        fd_ = fd;
        thread_ = std::thread([this, on = std::move(on_connection)] {
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    if (stop_) return;
                }
                pollfd p{fd_, POLLIN, 0};
                // `accept4` alone could block without end; waking every 50 ms lets the loop notice
                // `stop_` soon.
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                // The handler only borrows the connection: the loop closes it on return, whichever
                // way the handler ended. Until then further clients wait in the listen queue.
                on(c);
                ::close(c);
            }
        });
    }
    // Keeps the connection open, unanswered, until released or stopped.
    void hold() {
        // The wait gives up the mutex, so the test can still read the records and call `release`.
        // The flag is set anew each time: a `release` that came earlier does not count for this
        // connection.
        std::unique_lock lock(mutex_);
        held_ = true;
        released_.wait(lock, [this] { return stop_ || !held_; });
    }
    static bool send_all(int c, std::string_view bytes) {
        while (!bytes.empty()) {
            // May take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
            // has hung up into an error return; otherwise SIGPIPE could end the test program.
            const ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Appends whatever arrives next, up to 64 KiB; false after 10 s of silence, on an error or
    // when the client closed its side.
    static bool receive(int c, std::string& into) {
        char buffer[65536];
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // Guards the flags here and the records of the derived classes. It is not recursive, so
    // `serve` lets go of it before it runs the script or calls `hold`.
    std::mutex mutex_;

private:
    int fd_ = -1;
    bool stop_ = false;
    bool held_ = false;
    std::condition_variable released_;
    std::thread thread_;
};

// The owner API: every request goes to the script; `std::nullopt` holds the
// connection open unanswered until `release`.
class ScriptedOwner : public Acceptor {
public:
    using Script = std::function<std::optional<Answer>(const Asked&)>;
    explicit ScriptedOwner(Script script) : script_(std::move(script)) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the system picks a free one and tests can run side by side;
        // `getsockname` then tells which.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0)
            throw std::runtime_error("bind");
        socklen_t length = sizeof at;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
        start(fd, [this](int c) { serve(c); });
    }
    // Must stop here, while `script_` and `asked_` still exist for the thread that uses them.
    ~ScriptedOwner() { stop(); }
    std::uint16_t port() const { return port_; }
    std::vector<Asked> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // How often "<method> <path below /owner/api/>" was asked.
    std::size_t served_count(const std::string& key) {
        std::size_t n = 0;
        for (const Asked& one : asked())
            if (one.method + " " + one.target == key.substr(0, key.find(' ')) + " /owner/api/" + key.substr(key.find(' ') + 1)) ++n;
        return n;
    }
    // The body of the last "<method> <path below /owner/api/>".
    std::string last_body(const std::string& key) {
        std::string body;
        for (const Asked& one : asked())
            if (one.method + " " + one.target == key.substr(0, key.find(' ')) + " /owner/api/" + key.substr(key.find(' ') + 1))
                body = one.body;
        return body;
    }
    // The targets asked, in order.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const Asked& one : asked()) out.push_back(one.target);
        return out;
    }

private:
    void serve(int c) {
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos)
            if (!receive(c, request)) return;
        const std::size_t head_end = request.find("\r\n\r\n");
        Asked asked;
        const std::string head = request.substr(0, head_end);
        const std::size_t first = head.find(' ');
        const std::size_t second = head.find(' ', first + 1);
        asked.method = head.substr(0, first);
        // For "GET /owner/api/me HTTP/1.1" the blanks are at 3 and 17, so the target is the 13
        // characters from 4.
        asked.target = head.substr(first + 1, second - first - 1);
        // Starts at the end of the request line, so that line is not read as a header. The head
        // was cut before its closing blank line, so the last header has no line end after it and
        // runs to the end.
        for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                asked.headers[name] = value;
            }
            at = next;
        }
        // The read that completed the head may have brought part of the body along.
        asked.body = request.substr(head_end + 4);
        std::size_t length = 0;
        if (auto it = asked.headers.find("content-length"); it != asked.headers.end()) length = std::stoul(it->second);
        // A client that sent Expect may keep its body back until it gets this interim answer.
        if (asked.headers.count("expect")) send_all(c, "HTTP/1.1 100 Continue\r\n\r\n");
        while (asked.body.size() < length)
            if (!receive(c, asked.body)) return;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the script runs, so a request that is held open shows up in `asked`
            // too.
            asked_.push_back(asked);
        }
        const std::optional<Answer> answer = script_(asked);
        if (!answer) {
            hold();
            return;
        }
        // The connection is closed after one answer, and the header says so, which keeps a client
        // from sending its next request on it.
        send_all(c, "HTTP/1.1 " + std::to_string(answer->status) + " X\r\nContent-Length: " +
                        std::to_string(answer->body.size()) + "\r\nConnection: close\r\n\r\n" + answer->body);
    }

    Script script_;
    std::uint16_t port_ = 0;
    std::vector<Asked> asked_;
};

// control.sock in a folder: each request line goes to the script, whose
// answer is sent with a line feed; `std::nullopt` closes unanswered, and
// `k_hold` keeps the connection open unanswered until released.
class ScriptedControl : public Acceptor {
public:
    using Script = std::function<std::optional<std::string>(const std::string&)>;
    // A mark for `serve`, compared before anything is sent, so it never reaches the client.
    static constexpr std::string_view k_hold = "\x01hold";
    ScriptedControl(const std::filesystem::path& folder, Script script) : script_(std::move(script)) {
        const std::string path = (folder / "control.sock").string();
        // `bind` refuses a path that already exists, such as a socket file left by an earlier run.
        std::filesystem::remove(path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        // Equal length is refused as well: the terminating zero needs the last place.
        if (path.size() >= sizeof at.sun_path) throw std::runtime_error("socket path too long");
        std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0)
            throw std::runtime_error("bind control.sock");
        start(fd, [this](int c) { serve(c); });
    }
    ~ScriptedControl() { stop(); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void serve(int c) {
        std::string line;
        while (line.find('\n') == std::string::npos)
            if (!receive(c, line)) return;
        // One line per connection; whatever followed the line feed is dropped.
        line.resize(line.find('\n'));
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        }
        const auto answer = script_(line);
        // An unset answer is not equal to the mark, so it passes both tests and the connection
        // closes without a word.
        if (answer == k_hold) return hold();
        if (answer) send_all(c, *answer + "\n");
    }

    Script script_;
    std::vector<std::string> lines_;
};

// Call it again to point the client at another port.
inline void note_port(const std::filesystem::path& folder, std::uint16_t port) {
    spill(folder / "instance.json", "{\"pid\":1,\"port\":" + std::to_string(port) + ",\"v\":2}\n");
}

}  // namespace tarnwick::testing
