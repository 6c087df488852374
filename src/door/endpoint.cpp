/*
 * Opens the door's socket and endpoint and turns incoming connections into served sessions.
 * `accept_loop` takes one connection at a time and passes it to `handle`, which finds the space
 * for the asked path, refuses the session or fills a `ConnSetup` and starts `serve_conn`.
 * `serve_back` enters at that last step with a session and space already in hand. All of it works
 * on one `Door::Shared`, which the callbacks hold too, and the map of spaces is read under its own
 * mutex.
 */
#include "door/endpoint.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "net/reflect.hpp"
#include "util/log.hpp"

namespace tarnwick::door {

namespace {

// Found out by binding a throwaway socket on any free port; the answer is kept for the life of the
// process.
bool has_v6() {
    static const bool v6 = [] {
        auto fd = net::bind_udp("::", 0);
        if (!fd) return false;
        ::close(*fd);
        return true;
    }();
    return v6;
}

// Drops the port, so that a host coming back from another port meets the same `OncePerHour` entry.
std::string ip_of(const std::string& remote) {
    // "ip:port" or "[ip]:port".
    if (remote.starts_with('[')) return remote.substr(1, remote.find(']') - 1);
    return remote.substr(0, remote.rfind(':'));
}

// A connection's endings that are nobody's fault stay quiet.
bool quiet(const Error& error) {
    // Matched on the wording of the message, so rewording an error elsewhere can change what gets
    // logged.
    const std::string& m = error.message;
    return m.find("closed") != std::string::npos || m.find("timed out") != std::string::npos ||
           m.find("idle") != std::string::npos || m.find("stopped answering") != std::string::npos;
}

}  // namespace

// State behind every copy of a `Door`. The limits are atomics because the setters may run while
// connections are being accepted; each is read once when a connection is set up, so a change
// reaches later connections only. `io` is a plain reference and must outlive this.
struct Door::Shared {
    boost::asio::io_context& io;
    std::shared_ptr<ServedSpaces> spaces;
    DoorCert cert;
    std::function<void(std::function<void()>)> run_blocking;
    OncePerHour unasked;
    OncePerHour unserved;
    std::atomic<std::int64_t> ask_within_ms{std::chrono::milliseconds(k_ask_within).count()};
    std::atomic<std::int64_t> read_within_ms{std::chrono::milliseconds(k_read_within).count()};
    std::atomic<std::size_t> request_budget{k_request_budget};
    std::shared_ptr<HeldRequests> held = std::make_shared<HeldRequests>();
};

// Entries an hour old go first, so the map holds just the addresses of the last hour. A repeat
// within it returns false but renews the time: calls at minutes 0, 40 and 80 give true, false,
// false.
bool OncePerHour::due(const std::string& ip, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= std::chrono::hours(1); });
    auto [it, fresh] = seen_.insert_or_assign(ip, now);
    return fresh;
}

std::string_view asked_address(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    // A view into the caller's text, empty for "/" alone; "//a/b/" gives "a/b".
    return path;
}

// The fallback walks the map in key order, so if several spaces answer at the address, the one
// with the smallest key wins.
std::shared_ptr<const LiveSpace> space_at(const ServedSpaces& served, std::string_view address) {
    if (auto it = served.spaces.find(address); it != served.spaces.end()) return it->second;
    for (const auto& [key, live] : served.spaces)
        if (live->answers_at(address)) return live;
    return nullptr;
}

void set_opening(ServedSpaces& served, bool opening) {
    std::lock_guard lock(served.mutex);
    served.opening = opening;
}

void stop_serving(ServedSpaces& served, std::string_view address) {
    std::shared_ptr<const LiveSpace> gone;
    {
        std::lock_guard lock(served.mutex);
        auto it = served.spaces.find(address);
        if (it == served.spaces.end()) return;
        gone = std::move(it->second);
        served.spaces.erase(it);
    }
    // Fired after the erase and outside the lock: `still_served` takes the same mutex, and by now
    // finds the space gone.
    gone->notice();
}

Result<Door> Door::open(boost::asio::io_context& io, std::shared_ptr<ServedSpaces> spaces, std::uint16_t port,
                        const std::vector<std::string>& names, const std::optional<KeptCert>& kept,
                        std::function<void(std::function<void()>)> run_blocking) {
    // A certificate that is kept but no longer reusable is passed over for a fresh one; `names`
    // also goes to `DoorCert`, for later rotations.
    KeptCert chosen = kept && kept->reusable(now_secs()) ? *kept : TRY(KeptCert::mint(names));
    auto [identity, hash] = TRY(chosen.identity());
    const int fd = TRY(net::bind_udp(has_v6() ? "::" : "0.0.0.0", port));
    // Close-on-exec like the first: a program started later must not keep
    // the door's port.
    const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (second < 0) {
        ::close(fd);
        return fail(ErrorKind::io, "duplicate the door's socket: " + std::string(std::strerror(errno)));
    }
    auto server = net::Server::open(io, fd, identity);
    if (!server) {
        ::close(second);
        return std::unexpected(server.error());
    }
    Door door;
    // The two empty braces are `unasked` and `unserved`; the members after them take their
    // defaults.
    door.shared_ = std::shared_ptr<Shared>(new Shared{io, std::move(spaces), DoorCert(second, *server, hash, names, chosen),
                                                      std::move(run_blocking), {}, {}});
    return door;
}

namespace {

void handle(const std::shared_ptr<Door::Shared>& shared, net::Incoming incoming) {
    const std::string remote = incoming.remote_address();
    incoming.session_request([shared, incoming, remote](Result<net::SessionRequest> request) mutable {
        const auto now = std::chrono::steady_clock::now();
        if (!request) {
            if (shared->unasked.due(ip_of(remote), now))
                diag("door", "no session request from " + remote + " (said once an hour): " + request.error().message);
            return;
        }
        const std::string asked(asked_address(request->path()));
        std::shared_ptr<const LiveSpace> live;
        bool opening = false;
        {
            // The space and `opening` are read under one lock. Read apart, a space could be added
            // and `opening` cleared in between, and a caller would get 404 for a space that is now
            // served.
            std::lock_guard lock(shared->spaces->mutex);
            live = space_at(*shared->spaces, asked);
            opening = shared->spaces->opening;
        }
        // Not yet: the space may be among those still opening.
        if (!live && opening) return request->refuse(503);
        if (!live) {
            if (shared->unserved.due(ip_of(remote), now))
                diag("door", remote + " hailed at " + (asked.empty() ? std::string("no address") : asked) +
                                 ", which this instance does not serve (said once an hour)");
            return request->refuse(404);
        }
        ConnSetup setup;
        setup.asked = asked;
        setup.space = live;
        // A visitor through the reflector arrives from a shim on loopback:
        // it must never count as this machine or as near.
        const auto peer = net::reflect::Address::parse(remote);
        setup.relayed = peer && net::reflect::relayed(*peer);
        // A snapshot: a later `rotate` does not change the hash this connection was set up with.
        setup.door_hash = std::make_shared<const std::string>(hash_text(shared->cert.hash()));
        setup.run_blocking = shared->run_blocking;
        setup.ask_within = std::chrono::milliseconds(shared->ask_within_ms.load());
        // Weak pointers, so that an open connection's check keeps neither the map nor the space
        // alive. It compares the object and not just the address: a space taken out and replaced
        // by another at the same address makes this false. It locks the map's mutex, so it must
        // not be called with that held.
        setup.still_served = [spaces = std::weak_ptr<ServedSpaces>(shared->spaces), asked,
                              weak = std::weak_ptr<const LiveSpace>(live)] {
            auto served = spaces.lock();
            auto mine = weak.lock();
            if (!served || !mine) return false;
            std::lock_guard lock(served->mutex);
            return door::space_at(*served, asked) == mine;
        };
        setup.read_within = std::chrono::milliseconds(shared->read_within_ms.load());
        setup.request_budget = shared->request_budget.load();
        setup.held = shared->held;
        const std::string address = live->address;
        serve_conn(shared->io, request->accept(), std::move(setup), [address](Result<void> ended) {
            if (!ended && !quiet(ended.error())) diag("door", address + ": session ended: " + ended.error().message);
        });
    });
}

void accept_loop(const std::shared_ptr<Door::Shared>& shared) {
    shared->cert.endpoint().next_connection([shared](Result<net::Incoming> incoming) {
        if (!incoming) return;  // the endpoint closed
        // Waits for the next connection before handling this one, so accepting does not depend on
        // how this one goes.
        accept_loop(shared);
        handle(shared, std::move(*incoming));
    });
}

}  // namespace

// The waiting callback holds the shared state, so dropping the last `Door` does not end the loop;
// `close` does.
void Door::serve() const { accept_loop(shared_); }

void Door::serve_back(net::Session session, std::shared_ptr<const LiveSpace> live, std::function<void()> used) const {
    ConnSetup setup;
    setup.asked = live->address;
    // `live` is moved away here, so its address is read first; `address` below is likewise copied
    // before `setup` is moved.
    setup.space = std::move(live);
    setup.door_hash = std::make_shared<const std::string>(hash_text(shared_->cert.hash()));
    // A connection this device opened counts each request as its use, and
    // never closes for having been asked nothing.
    setup.callback = used ? std::move(used) : [] {};
    setup.run_blocking = shared_->run_blocking;
    setup.read_within = std::chrono::milliseconds(shared_->read_within_ms.load());
    setup.request_budget = shared_->request_budget.load();
    setup.held = shared_->held;
    const std::string address = setup.asked;
    serve_conn(shared_->io, std::move(session), std::move(setup), [address](Result<void> ended) {
        if (!ended && !quiet(ended.error())) diag("door", address + ": served back until: " + ended.error().message);
    });
}

// The endpoint's own port, which tells the caller what was bound when `open` was given 0.
std::uint16_t Door::port() const { return shared_->cert.endpoint().local_port(); }

const DoorCert& Door::certificate() const { return shared_->cert; }

std::shared_ptr<const LiveSpace> Door::space_at(std::string_view address) const {
    std::lock_guard lock(shared_->spaces->mutex);
    return door::space_at(*shared_->spaces, address);
}

void Door::close() const { shared_->cert.endpoint().close(); }

void Door::ask_within(std::chrono::milliseconds wait) const { shared_->ask_within_ms = wait.count(); }

void Door::read_within(std::chrono::milliseconds wait) const { shared_->read_within_ms = wait.count(); }

void Door::request_budget(std::size_t bytes) const { shared_->request_budget = bytes; }

// The reference is good only while a copy of this `Door`, or something else holding the shared
// state, lives.
const HeldRequests& Door::held_requests() const { return *shared_->held; }

}  // namespace tarnwick::door
