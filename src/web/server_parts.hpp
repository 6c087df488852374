#pragma once
// What the web server's three translation units share: server.cpp accepts
// connections, server_http.cpp serves HTTP/1.1 on one, server_ws.cpp runs
// the change stream on an upgraded one. Each connection is a `net::TcpEdge`,
// plain or TLS alike, so that Beast's templates are compiled once. Asio and
// Beast are in here: included by those three files only.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/asio.hpp"
#include "net/tcp_edge.hpp"
#include "web/guard.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web::parts {

using daemon::asio::awaitable;
using Upgrade = boost::beast::http::request<boost::beast::http::empty_body>;

// What a connection needs of the server that accepted it.
class Host {
public:
    virtual ~Host() = default;
    // Registers a connection's canceller; nothing once stopping.
    virtual std::optional<std::uint64_t> enter(std::function<void()> cancel) = 0;
    virtual void leave(std::uint64_t id) = 0;
    virtual const Site& site() const = 0;
    virtual Listener kind() const = 0;
    virtual OwnHosts hosts(const std::optional<std::string>& local) const = 0;
};

// How a stopping server ends one connection. It starts as cancelling the
// HTTP stream's reads; an upgraded connection swaps in closing its
// WebSocket, since the upgrade moves the stream away from the first way.
// A swap after the server has already stopped runs the new way at once.
class CancelSlot {
public:
    void set(std::function<void()> way);
    void fire();

private:
    std::mutex mutex_;
    std::function<void()> way_;
    bool fired_ = false;
};

// A connection that throws (Beast does, for a few malformed inputs) ends
// alone, with a line that says why.
void report_end(const std::exception_ptr& error);

// Serves HTTP/1.1 on one accepted connection until it ends.
awaitable<void> serve_http(std::shared_ptr<Host> host, std::shared_ptr<net::TcpEdge> stream,
                           std::optional<std::string> peer, std::optional<std::string> local);

// Takes the connection over for the change stream once its upgrade passed
// the checks, and runs it until either side ends it.
awaitable<void> serve_change_stream(std::shared_ptr<Host> host, net::TcpEdge stream, Upgrade upgrade,
                                    std::shared_ptr<CancelSlot> cancel);

// Takes the connection over for the hosted arbiter's page once its upgrade
// passed the checks, and parks it for the next pump.
awaitable<void> serve_page(std::shared_ptr<Host> host, net::TcpEdge stream, Upgrade upgrade,
                           std::shared_ptr<CancelSlot> cancel);

}  // namespace tarnwick::web::parts
