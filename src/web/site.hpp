#pragma once
// The whole local surface as one value: `full_router` builds the public
// half and the owner half from the two route tables, binds their
// handlers, and serves a request
// through the framing layer, the owner half's `announce`, the route's body
// limit and the handler.
//
// Built once, then read by any thread. `serve` never blocks: a handler
// that waits (the long poll) answers later, through the continuation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/http.hpp"
#include "web/router.hpp"

namespace tarnwick::daemon {
class Daemon;
}

namespace tarnwick::web {

class Streams;
namespace arbiter_host {
struct Hosted;
}

// Runs `work` once after the delay, on some thread; the server hands one
// over its runtime, tests one they step by hand.
using After = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
// Runs work that may block (opening stores, reading files) away from the
// threads that serve connections; the server hands over the runtime's
// blocking pool. Empty: the work runs in place (tests without a runtime).
using Blocking = std::function<void(std::function<void()>)>;

class Site {
public:
    // `door`: where requests for this device's door run (the runtime's door
    // pool); empty, they go to the blocking side.
    Site(std::shared_ptr<daemon::Daemon> d, After after, Blocking blocking = {}, Blocking door = {});

    // The route a request would meet, for the listener to learn its body
    // limit before reading the body.
    Found find(std::string_view method, std::string_view path) const;
    std::size_t body_limit(const Found& found) const;
    // Where a body of `length` bytes is written as it arrives: a fresh
    // staging file of the space the route names, for a route that stages
    // bodies over its size; null for a body read whole (a route that does
    // not stage, a body under the size, a space that takes no file). A
    // caller whose sign-in does not hold is answered before any byte is
    // written, with the answer the route itself would give.
    std::expected<std::shared_ptr<StagedBody>, Response> body_room(const Request& request, const Found& found,
                                                                   std::uint64_t length) const;

    // Serves one request whose body is read whole.
    void serve(Request request, Respond respond) const;
    // The same, for a request whose route the listener has already found.
    void serve(Request request, Found found, Respond respond) const;

    const Router& routes() const { return router_; }
    daemon::Daemon& daemon() const { return *daemon_; }
    const std::shared_ptr<daemon::Daemon>& daemon_handle() const { return daemon_; }
    const After& after() const { return after_; }
    // Runs the work on the blocking side (in place without one).
    void blocking(std::function<void()> work) const;
    // Runs a door request of another device's on the door side.
    void door_side(std::function<void()> work) const;
    Streams& streams() const { return *streams_; }
    // The hosted arbiter's registrations and its parked page.
    arbiter_host::Hosted& hosted() const { return *hosted_; }
    const std::shared_ptr<arbiter_host::Hosted>& hosted_handle() const { return hosted_; }

private:
    friend std::shared_ptr<Site> full_router(std::shared_ptr<daemon::Daemon> d, After after, Blocking blocking,
                                             Blocking door);
    std::shared_ptr<daemon::Daemon> daemon_;
    After after_;
    Blocking blocking_;
    Blocking door_;
    Router router_;
    std::shared_ptr<Streams> streams_;
    std::shared_ptr<arbiter_host::Hosted> hosted_;
};

// Reads `TARNWICK1_REPORT_LOG` each time it runs.
std::shared_ptr<Site> full_router(std::shared_ptr<daemon::Daemon> d, After after, Blocking blocking = {},
                                  Blocking door = {});

// The isolation headers for a raw path, set on the answer in place.
void framed_by_self(std::string_view path, Response& answer);
// The notice topic and the space of a request under /owner/api/, fixed
// before the handler runs; none for GET.
struct Announced {
    std::string topic;
    std::optional<std::string> space;
};
std::optional<Announced> announced(std::string_view method, std::string_view path);

// 501 "<method> <path> is not served in this build": a fixed route whose
// file this build does not ship.
Response not_shipped(std::string_view method, std::string_view path);

}  // namespace tarnwick::web
