#pragma once
// The control socket: `control.sock` in the profile folder, one request
// line and one answer line per connection, through which the command line,
// the tray and agents of the same user reach a running daemon (codes,
// stops, notices, its version and usage).
//
// It carries no authentication of its own, so the server is strict about
// who and what it hears: the socket is made 0600 before it listens (nothing
// can connect earlier), a peer whose SO_PEERCRED uid is not the daemon's is
// closed unanswered, and a request line longer than 4 KiB, or not whole
// within 10 s, gets the help line and the connection is closed.
//
// Server: `claim` runs on the starting thread; `serve_claimed` must be
// called on a thread of the daemon's runtime, where each connection is a
// task of its own. Client functions block (10 s read time-out at most) and
// need no runtime.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/control_probe.hpp"
#include "daemon/owner.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {
class Daemon;
}

namespace tarnwick::control {

inline constexpr std::size_t k_max_line = 4096;
inline constexpr std::chrono::seconds k_time_out{10};
inline constexpr std::string_view k_help = "? (verbs: code · agent <name> · stop · restarting · version · usage [<since>])";
inline constexpr std::string_view k_device_code = daemon::k_no_room_of_its_own;

// A bound, listening socket, closed when dropped.
class Listener {
public:
    explicit Listener(int fd) : fd_(fd) {}
    Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Listener& operator=(Listener&&) = delete;
    ~Listener();
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Removes a stale socket file, binds, makes it 0600 and only then listens.
// The caller checks `is_live` first, so that a running daemon's socket is
// never taken over.
Result<Listener> claim(const std::filesystem::path& folder);
// Accepts connections for as long as the runtime runs, holding the daemon.
// `time_out` bounds how long a request line may take to arrive.
void serve_claimed(Listener listener, std::shared_ptr<daemon::Daemon> d,
                   std::chrono::steady_clock::duration time_out = k_time_out);

// A request line split at white space: the verb, its one argument, and
// whether more words follow; none for a line that is not UTF-8 or empty.
struct Request {
    std::string_view verb;
    std::optional<std::string_view> argument;
    bool more = false;
};
std::optional<Request> parse_request(std::string_view line);

// The answer to one request line (without its line feed): the verbs, case
// sensitive, at most one argument; anything else gets the help line.
std::string answer(daemon::Daemon& d, std::string_view line);

// ---- client ----
// `connect` and `is_live` are in daemon/control_probe.hpp.
// Sends the request and a line feed, reads the answer to its line feed and
// trims it. The answer may be long (a usage answer is about 100 KB).
Result<std::string> ask(const std::filesystem::path& folder, std::string_view request);
Result<std::string> request_code(const std::filesystem::path& folder);
Result<std::string> request_usage(const std::filesystem::path& folder, std::uint64_t since);
Result<std::string> request_version(const std::filesystem::path& folder);
// The tray's words: "checked" (tray.json has a new check), "stop", and
// "restarting" (the coming stop is a restart). The answer line is read and
// dropped; only a failure to connect, write or read is reported.
Result<void> say_checked(const std::filesystem::path& folder);
Result<void> request_stop(const std::filesystem::path& folder);
Result<void> say_restarting(const std::filesystem::path& folder);
// The code, none while the person has not decided, or the refusal.
Result<std::optional<std::string>> request_agent_code(const std::filesystem::path& folder, std::string_view agent);

}  // namespace tarnwick::control
