#pragma once
// What a reflector bridge keeps of its visitors, apart from the socket: the
// framing of pieces and messages, reassembly, the visitors the reflector has
// joined, their running requests, and when an idle bridge ends. Fed one
// WebSocket message at a time by the bridge's loop, which owns it; it says
// what to start or answer, and never touches the socket itself.
//
// What one visitor may make the bridge hold is bounded: messages in
// reassembly and their bytes, running requests, and visitors per bridge.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "door/visitors.hpp"
#include "util/result.hpp"

namespace tarnwick::door::bridge {

// Data bytes in one piece the daemon sends.
inline constexpr std::size_t k_piece_data = 16'384;
// A message being reassembled, head included: 8 MiB and 16 KiB.
inline constexpr std::size_t k_max_message = 8'404'992;
inline constexpr std::size_t k_outgoing = 256;
inline constexpr std::chrono::seconds k_tick{25};
inline constexpr std::chrono::seconds k_idle_end{120};
// Bounds on what the visitors may make one bridge hold.
inline constexpr std::size_t k_visitors_max = 1'024;
inline constexpr std::size_t k_reassembling_max = 16;                    // messages, per visitor
inline constexpr std::size_t k_reassembly_bytes_max = 2 * k_max_message;  // per visitor
inline constexpr std::size_t k_bridge_bytes_max = 64ull * 1024 * 1024;    // all visitors
inline constexpr std::size_t k_tasks_max = 32;                            // running, per visitor

// Where a bridge connects: "ws://" or "wss://", host, port (80 and 443 by
// default) and the path with its query.
struct Target {
    bool tls = false;
    std::string host;  // as written; an IPv6 address keeps its brackets
    std::uint16_t port = 0;
    std::string authority;
    std::string path;
};
Result<Target> parse_url(std::string_view url);

enum Kind : std::uint8_t { request = 0, reply = 1, chunk = 2, gone = 4 };

// A message: id, kind and payload.
std::string message(std::uint32_t id, std::uint8_t kind, std::string_view payload);
// The pieces of a message the daemon sends: type 0, visitor id, message
// number, last flag, at most `k_piece_data` data bytes each.
std::vector<std::string> pieces(std::uint32_t visitor, std::uint32_t number, std::string_view message);

// A running request of a visitor. Aborting sets the flag and calls `stop`,
// which the bridge sets to wake the task.
struct Task {
    std::atomic<bool> finished{false};
    std::atomic<bool> aborted{false};
    void abort();
    void on_abort(std::function<void()> stop);

private:
    std::mutex mutex_;
    std::function<void()> stop_;
};

// What a live-link visitor's answers read and update: its last try. Its
// requests take turns (`busy`, read and set on the bridge's loop only), so
// that each sees the one before, while other visitors go on being served.
struct LiveTurn {
    bool busy = false;
    std::optional<std::chrono::steady_clock::time_point> last_try;
};

// A whole request to run.
struct Start {
    std::uint32_t visitor = 0;
    std::uint32_t id = 0;
    std::string text;     // the visitor's opening text
    std::string payload;  // after the 5-byte head
    std::optional<std::uint64_t> visit;
    std::shared_ptr<LiveTurn> live;  // set for a live-link visitor
    std::shared_ptr<Task> task;
};
// An empty reply (kind 1) to send.
struct Refuse {
    std::uint32_t visitor = 0;
    std::uint32_t id = 0;
};
using Action = std::variant<std::monostate, Start, Refuse>;

using Instant = std::chrono::steady_clock::time_point;

class Core {
public:
    // Registers a door visitor's visit; may give none (the daemon is gone).
    using Register = std::function<std::unique_ptr<Held>(const std::string& text)>;
    Core(Register register_visit, Instant now) : register_(std::move(register_visit)), idle_since_(now) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() { end(); }

    Action on_binary(std::string_view frame, Instant now);
    // At a tick: whether the bridge has been without visitors long enough to end.
    bool idle_over(Instant now) const;
    // Aborts every task and drops every visitor.
    void end();

    std::size_t visitors() const { return visitors_.size(); }
    std::size_t reassembling(std::uint32_t visitor) const;
    std::size_t running(std::uint32_t visitor) const;

private:
    struct Partial {
        std::string bytes;
        bool overflowed = false;
    };
    struct Visitor {
        std::string text;
        std::unique_ptr<Held> visit;
        std::shared_ptr<LiveTurn> live;
        std::map<std::uint32_t, Partial> parts;
        std::size_t part_bytes = 0;
        std::map<std::uint32_t, std::shared_ptr<Task>> tasks;
        std::vector<std::shared_ptr<Task>> running;  // also those replaced under their id
    };
    void joined(std::uint32_t id, std::string_view text);
    void left(std::uint32_t id, Instant now);
    Action piece(std::uint32_t id, std::string_view rest);
    Action whole(std::uint32_t visitor_id, Visitor& visitor, Partial whole);
    void append(Visitor& visitor, Partial& partial, std::string_view data);
    static void abort_all(Visitor& visitor);

    Register register_;
    Instant idle_since_;
    std::map<std::uint32_t, Visitor> visitors_;
    std::size_t bytes_ = 0;  // in reassembly, all visitors
};

}  // namespace tarnwick::door::bridge
