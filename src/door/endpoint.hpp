#pragma once
// The door: its UDP port and certificate, the accept loop that takes one
// WebTransport session per QUIC connection for the space its path names
// (404 for an address not served here, 503 while the spaces are still
// being opened), and the lookup of a served space
// by address. A cheap handle: copies share everything.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "door/conn.hpp"
#include "door/door_cert.hpp"

namespace boost::asio {
class io_context;
}

namespace tarnwick::door {

// The spaces a door serves, by address; the daemon adds and removes them.
// While `opening` is set (the daemon's start has not yet opened its
// spaces), a session for an address not served is answered 503, "not yet",
// rather than 404, so that a caller does not take the door for one that
// will never serve it.
struct ServedSpaces {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const LiveSpace>, std::less<>> spaces;
    bool opening = false;  // under mutex
};

// Sets or clears `opening` under the map's lock.
void set_opening(ServedSpaces& spaces, bool opening);

// Takes a space out of the map and fires its change notice, so that the
// connections made for it close.
void stop_serving(ServedSpaces& spaces, std::string_view address);

// "said once an hour": true when the address had no entry within the hour.
class OncePerHour {
public:
    bool due(const std::string& ip, std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};

// The address a session path asks for: every leading and trailing "/" gone.
std::string_view asked_address(std::string_view path);

class Door {
public:
    // Binds the port (0: any free one), dual-stack where the machine has
    // IPv6, under the kept certificate while it is reusable, else a new one.
    static Result<Door> open(boost::asio::io_context& io, std::shared_ptr<ServedSpaces> spaces, std::uint16_t port,
                             const std::vector<std::string>& names, const std::optional<KeptCert>& kept,
                             std::function<void(std::function<void()>)> run_blocking);
    // Starts accepting; runs until the endpoint closes.
    void serve() const;
    std::uint16_t port() const;
    const DoorCert& certificate() const;
    std::shared_ptr<const LiveSpace> space_at(std::string_view address) const;
    // Serves the space's requests that come the other way over a
    // connection this device opened to another door and offered back to
    // it; `used` runs for each of them. Returns at once.
    void serve_back(net::Session session, std::shared_ptr<const LiveSpace> live, std::function<void()> used) const;
    // Closes every connection and the socket.
    void close() const;
    // How long a connection may stay without a request (tests shorten it).
    void ask_within(std::chrono::milliseconds wait) const;
    // How long a request stream's read may wait for data (tests lengthen it,
    // so that only the requester ends a request they hold open).
    void read_within(std::chrono::milliseconds wait) const;
    // The request bytes a new connection may hold unanswered (tests shorten it).
    void request_budget(std::size_t bytes) const;
    // What all its connections' streams hold of requests not yet answered.
    const HeldRequests& held_requests() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The served space at an address: an exact entry, else the first that
// answers at it. The caller holds the map's lock.
std::shared_ptr<const LiveSpace> space_at(const ServedSpaces& spaces, std::string_view address);

}  // namespace tarnwick::door
