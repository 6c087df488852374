#pragma once
// The link to one reflector: registering with it, keeping the registration
// alive, the probes and punches sent from the door's own socket, the reports
// the reflector sends (as watched values), and the flows it relays to the
// local door through shims. Choosing a reflector by name, alone or in a
// race, is `attach_named` and `attach_any`.
//
// Threads: every socket, timer and task of one link runs on one strand of
// the io_context it is given; the handles below may be used from any thread.
// Completion callbacks run on that strand (or on the io_context) and must not
// block. The shared slots each take their own short lock, never two at once.
// Dropping the last `Reflected` ends the link: its tasks stop, its shims
// close and its channels report the end to their receivers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/reflect_wire.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"
#include "util/watch.hpp"

namespace boost::asio {
class io_context;
}

namespace tarnwick::net::reflect {

// Flows one link relays at once; a new flow id beyond them is dropped, so a
// flood of ids cannot take the descriptors of the process.
inline constexpr std::size_t k_flows_max = 256;

// The link's waits. Tests shorten the real ones and move `now`.
struct Timing {
    std::chrono::milliseconds register_wait{2000};
    int register_tries = 5;
    std::chrono::milliseconds keep_alive{20000};
    std::chrono::milliseconds kick_gap{1000};
    std::chrono::milliseconds silent_after{60000};
    std::chrono::milliseconds probe_every{20000};
    std::chrono::milliseconds probe_socket_wait{500};
    std::chrono::milliseconds sweep_every{30000};
    std::chrono::seconds flow_idle{120};
    std::chrono::milliseconds punch_delays[3] = {std::chrono::milliseconds(0), std::chrono::milliseconds(150),
                                                 std::chrono::milliseconds(600)};
    std::chrono::milliseconds resolve_wait{5000};
    std::chrono::milliseconds collect_wait{1500};
    // Steady nanoseconds for the last-heard time and the flows' idleness;
    // the steady clock when empty.
    std::function<std::int64_t()> now;
    // Where the keep-alive's lines go; standard error when empty.
    std::function<void(const std::string&)> say;
    // Host name lookup; the system's resolver when empty. `done` once.
    std::function<void(const std::string& host, std::uint16_t port,
                       std::function<void(Result<std::vector<Address>>)> done)>
        resolve;
};

// One relayed flow: its shim's port (0 when unknown), when it last carried a
// datagram (steady nanoseconds, shared with its return task), and how to
// stop its return task, which closes the shim.
struct Flow {
    std::uint16_t port = 0;
    std::shared_ptr<std::atomic<std::int64_t>> last;
    std::function<void()> abort;
    std::shared_ptr<void> shim;  // the socket, for the datagrams to the door
};
using FlowTable = std::map<std::uint32_t, Flow>;

// Removes the flows idle for `idle` or more in whole seconds (a `last` later
// than `now` counts as no idleness): their tasks are stopped and their ports
// leave `shims()`. Answers how many went.
std::size_t sweep_flows(FlowTable& flows, std::int64_t now, std::chrono::seconds idle = std::chrono::seconds(120));

// The local ports of every live shim of every link in the process.
Locked<std::set<std::uint16_t>>& shims();
// A loopback peer at a live shim's port came through a reflector.
bool relayed(const Address& peer);

// The link socket's other readers need only this: the live-link questions.
class LiveWire {
public:
    // Asks question `n` (0 or 1) and answers within 2n+1 s: for 1 the first
    // text that comes, for 0 the first empty answer; none on time-out.
    void ask(std::uint8_t n, std::function<void(std::optional<std::string>)> done) const;

    struct Parts;
    explicit LiveWire(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}

private:
    std::shared_ptr<Parts> parts_;
};

// The door's UDP socket, which `keep` keeps open: where probes and punches
// leave from. None while `fd` is negative.
struct DoorSocket {
    int fd = -1;
    std::shared_ptr<const void> keep;
};

// What the dispute test reads of a link, apart from the link itself: where
// this reflector sees the door's socket, where the others of the race saw
// that same socket, and whether they are in. Each link's own socket leaves
// from a port of its own, so only the door socket's ports tell a NAT that
// keeps a socket's port from one that changes it per destination.
struct Dispute {
    WatchReceiver<std::optional<Address>> door_seen;
    std::shared_ptr<Locked<std::vector<Address>>> others;
    WatchReceiver<bool> settled;

    // The door socket's address here is known and some other of its family
    // differs from it (another family is another mapping, and says nothing).
    bool disputed() const;
    // `disputed()` once settled (or once the answer can no longer come).
    void later(std::function<void(bool)> done) const;
};

struct Link;

class Reflected {
public:
    explicit Reflected(std::shared_ptr<Link> link);
    Reflected(Reflected&&) = default;
    // Ends the link held before, as dropping it would.
    Reflected& operator=(Reflected&& other);
    ~Reflected();

    const std::string& host() const;
    const Address& addr() const;
    WatchReceiver<std::optional<Wake>> wakes() const;
    WatchReceiver<std::string> relay() const;
    WatchReceiver<std::optional<Address>> seen_changes() const;
    WatchReceiver<std::uint64_t> bumps() const;
    WatchReceiver<std::optional<Address>> door_seen() const;
    WatchReceiver<std::optional<std::string>> live() const;

    std::optional<Address> seen_as() const;
    std::string relay_url() const;
    std::optional<Budget> budget() const;
    std::vector<Address> others() const;
    bool seen_disputed() const;
    void disputed_later(std::function<void(bool)> done) const;
    Dispute dispute() const;
    // From now on probes and punches leave from this descriptor (the door's
    // UDP socket), which `keep` keeps open.
    void punch_from(int socket, std::shared_ptr<const void> keep);
    // Registers three times, a second apart: the network changed.
    void kick() const;
    LiveWire live_wire() const;

    // For a race: the link's others are final once `settled` says true.
    void resettle(WatchReceiver<bool> settled);

private:
    void end();
    std::shared_ptr<Link> link_;
    WatchReceiver<bool> settled_;
};

// Binds the link socket, registers up to the tries given and, once the
// reflector allocates, starts the link's tasks. Fails with "reflector {}
// did not allocate" (the reflector's socket address) or the socket's error.
// `door` is where relayed flows go (an unspecified address as loopback).
void attach(boost::asio::io_context& io, std::string host, Address reflector, Address door, Timing timing,
            std::function<void(Result<Reflected>)> done);

// "HOST:PORT" resolved (within `Timing::resolve_wait`) and attached.
void attach_named(boost::asio::io_context& io, std::string name, Address door, Timing timing,
                  std::function<void(Result<Reflected>)> done);

struct Attached {
    Reflected link;
    std::string name;
};
// Races every name; every racer probes from `from` as soon as it allocates.
// The first to allocate wins, and for `Timing::collect_wait` the others say
// where they saw the door's socket: the race settles once they all have
// and the winner's own answer is in (at once for a lone racer). Fails with
// "no reflector allocated ({})" and every failure in the order they came.
void attach_any(boost::asio::io_context& io, std::vector<std::string> names, Address door, DoorSocket from,
                Timing timing, std::function<void(Result<Attached>)> done);

// A duration as the failure texts write it: "5s", "250ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace tarnwick::net::reflect
