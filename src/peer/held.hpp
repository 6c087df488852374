#pragma once
// Held connections: at most one WebTransport connection per door (per way,
// for a door in SINGLE), kept in HELD under the way's key and used for every
// request to every space that door serves. A space other than the one the
// connection was opened for is opened on it once with a link proof; an idle
// watcher lets a connection go after 720 s unused unless a warm space is
// open on it. A connection closes once nothing holds it any more, as the
// connections of a QUIC library close when their last handle is dropped.
//
// HELD is a process-wide map behind a plain mutex held only for the map
// operation, never across a wait; HELD before SINGLE, a connection's opened
// set before WARM. Any thread; the asynchronous calls complete on the
// runtime's threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/transport.hpp"
#include "peer/errors.hpp"
#include "peer/hello.hpp"
#include "substrate/capability.hpp"

namespace tarnwick::peer::wt {

inline constexpr std::chrono::seconds k_idle_look{360};
inline constexpr std::chrono::seconds k_idle_let_go{720};

// One connection to a door.
class Held {
public:
    Held(net::Session conn, std::string address, std::string host, bool relayed);
    // Closes the connection (code 0): nobody holds it, so nobody will use it.
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    const net::Session conn;
    const std::string address;  // the space of its session path; empty for one taken back
    const std::string host;     // the way's host:port
    const bool relayed;         // through a reflector relay
    std::atomic<std::size_t> busy{0};  // exchanges running on it
    std::atomic<bool> offered{false};  // offered back to the door already
    // Left open when the last handle goes: a connection another door offered
    // back and that was not kept is still that door's own.
    std::atomic<bool> leave_open{false};

    // Zero while busy, else the time since the last use.
    std::chrono::steady_clock::duration idle_for() const;
    void used();
    bool has_opened(std::string_view space) const;
    void add_opened(std::string space);
    // Whether a space open on it is warm (asks WARM under its own lock).
    bool keeps_warm() const;
    void close(std::string_view reason) const;

private:
    // Set by the first `close`: the last handle going later closes nothing
    // again, since its close could run first on the connection's strand and
    // end it without the reason given.
    mutable std::atomic<bool> close_asked_{false};
    mutable std::mutex last_mutex_;
    std::chrono::steady_clock::time_point last_;
    mutable std::mutex opened_mutex_;
    std::set<std::string, std::less<>> opened_;
};

// A connection just hailed, not yet in HELD.
using Hailed = std::shared_ptr<Held>;

// One exchange on a held connection: busy while it lives; its end counts as
// the connection's last use. Move-only.
class InFlight {
public:
    explicit InFlight(std::shared_ptr<Held> held);
    InFlight(InFlight&& other) noexcept = default;
    InFlight& operator=(InFlight&& other) noexcept;
    ~InFlight();
    const std::shared_ptr<Held>& held() const { return held_; }

private:
    void release();
    std::shared_ptr<Held> held_;
};

// What one attempt of the way race brings: a sign-in over an envelope way
// (the key's position with it) or a hailed connection.
struct SignIn {
    Hello hello;
    std::size_t key_index = 0;
    bool kept = false;  // an earlier sign-in the door still took, no new one
};
using Ready = std::variant<SignIn, Hailed>;

// The connection to use for a request to `address` over `way`, the space
// opened on it when needed; `fresh` ignores a kept one. `reused` says it
// was kept; a failure of a kept one carries `stale`.
struct HeldFor {
    std::string key;
    std::string prefix;  // empty, or "a:<address> "
    std::shared_ptr<Held> held;
    bool reused = false;
};
void held_for(std::string way, std::string address, hail::CapabilityKey cap, bool fresh,
              std::function<void(PeerResult<HeldFor>)> done);

// Makes a hailed connection the one held for the way's key, by the rule of
// `prefer`, or keeps the one held already (and closes the hailed one);
// gives what is held after.
std::shared_ptr<Held> adopt(std::string_view way, const Hailed& hailed);

// Starts the idle watcher of a connection held under `key`: a look every
// 360 s; after 720 s idle with no warm space open, out of HELD (when it is
// still this connection) and closed with "idle". Holds it weakly.
void let_go_when_idle(std::string key, const std::shared_ptr<Held>& held);

// Closes a hailed connection with "another way answered" unless it is held
// under some key.
void close_hailed(const Hailed& hailed);

// The way to prefer because its door already has a connection held: the
// first whose host is the held connection's own, else the first with any.
std::optional<std::size_t> held_way(const std::vector<std::string>& ways);
// (key, connection) for each wt:// way, in order, whose key is held.
std::vector<std::pair<std::string, std::shared_ptr<Held>>> held_ways(const std::vector<std::string>& ways);

// How one attempt of the race is traced: (word, detail).
std::pair<std::string, std::string> said(const PeerResult<Ready>& outcome, bool late);

// Whether `held` became the connection held under `key`: inserted when
// there was none or the one held has closed, or in place of a relayed one
// when it is direct. A live one it replaced is closed with "a direct way
// answered" once nothing is in flight on it (60 s at most). The caller
// starts the watcher.
bool prefer(const std::string& key, const std::shared_ptr<Held>& held);

// HELD itself.
std::shared_ptr<Held> held_under(std::string_view key);
// Removes the entry under `key` when it is this connection.
void drop_held(std::string_view key, const Held* held);
// Every connection held, for tests and views: (key, connection).
std::vector<std::pair<std::string, std::shared_ptr<Held>>> all_held();

namespace detail {
// Closes and forgets every held connection (`stop`).
void forget_held();
}  // namespace detail

}  // namespace tarnwick::peer::wt
