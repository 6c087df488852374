/*
 * Takes over a bound listening socket and turns each accepted connection into a coroutine that
 * runs on a strand of its own. start_server opens the socket, hooks up the hosted arbiter on a
 * loopback listener, and only then starts the accept loop. Each connection enters a table of
 * cancel functions and leaves it when it ends. Stopping closes the acceptor and fires those
 * functions, and drained waits for the table to empty. The small adapters at the end hand work to
 * the runtime's pools and timers.
 */
#include "web/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <map>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "util/log.hpp"
#include "web/arbiter_host.hpp"
#include "web/server_parts.hpp"

namespace tarnwick::web {

namespace parts {

// Completion handler of each connection's coroutine: a null pointer is a normal end, and an
// exception goes to the log here, so one failed connection does not take down the others.
void report_end(const std::exception_ptr& error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        diag("web", std::string("a connection ended: ") + e.what());
    } catch (...) {
        diag("web", "a connection ended on an unknown exception");
    }
}

// Handles a cancel that came first: if fire already ran, the new way is called at once, so
// replacing it during an upgrade cannot lose the stop. It is copied and called unlocked, since it
// may be arbitrary code that comes back to this slot.
void CancelSlot::set(std::function<void()> way) {
    std::unique_lock lock(mutex_);
    way_ = std::move(way);
    if (!fired_) return;
    auto now = way_;
    lock.unlock();
    now();
}

// fired_ is set even when no way is there yet; a later set reads it.
void CancelSlot::fire() {
    std::unique_lock lock(mutex_);
    fired_ = true;
    auto now = way_;
    lock.unlock();
    if (now) now();
}

}  // namespace parts

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using daemon::asio::awaitable;

// mutex_ guards open_, next_ and stopping_. The other fields are set before start and not
// reassigned afterwards. The accept loop and the posted stop each hold a shared_ptr to the server,
// so it must be owned by one before either is called.
class Server : public WebServer, public parts::Host, public std::enable_shared_from_this<Server> {
public:
    Server(daemon::Runtime& runtime, std::shared_ptr<Site> site, Listener kind)
        : io_(daemon::io_of(runtime)), acceptor_(io_), site_(std::move(site)), kind_(kind) {}

    Result<void> open(int fd, std::optional<TlsIdentity> tls) {
        boost::system::error_code ec;
        acceptor_.assign(tcp::v4(), fd, ec);
        if (ec) acceptor_.assign(tcp::v6(), fd, ec);
        if (ec) return fail(ErrorKind::io, "taking the listener: " + ec.message());
        // Read back from the socket, so a listener bound to port 0 reports the port the system
        // picked.
        port_ = acceptor_.local_endpoint(ec).port();
        listen_ip_ = acceptor_.local_endpoint(ec).address().to_string();
        if (tls) {
            tls_ = std::make_shared<ssl::context>(ssl::context::tls_server);
            // Leaves TLS 1.2 and newer.
            tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            tls_->use_certificate_chain(asio::buffer(tls->cert_pem), ec);
            // Skipped after a failed chain, so that ec still holds the first error.
            if (!ec) tls_->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem, ec);
            if (ec) return fail(ErrorKind::invalid, "the LAN certificate does not load: " + ec.message());
        }
        return {};
    }

    void start() { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }

    void stop() override {
        // Posted because the acceptor is not safe to close from another thread while the loop uses
        // it. stop therefore returns before anything has closed.
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor_.close(ec);
            if (self->kind_ == Listener::loopback) {
                // The hosted arbiter's parked page lives on this server's
                // context, and the pump waits on its timers: both go now,
                // while the context stands, not when the daemon goes after it.
                self->site().daemon().arbiter_slot().serve_page({});
                (void)self->site().hosted_handle()->take();
            }
            // Setting the flag and walking the table under one lock leaves no gap: a connection is
            // either in open_ and cancelled, or refused by enter. The cancel functions run with
            // the lock held, so they must not call leave directly; serve_http's only posts.
            std::lock_guard lock(self->mutex_);
            self->stopping_ = true;
            for (const auto& [id, cancel] : self->open_) cancel();
            self->cv_.notify_all();
        });
    }

    bool drained(std::chrono::steady_clock::time_point until) override {
        std::unique_lock lock(mutex_);
        // An empty table alone is not enough: before the posted stop has run, new connections can
        // still enter.
        return cv_.wait_until(lock, until, [this] { return stopping_ && open_.empty(); });
    }

    // Ids count up from 0 and are not reused, so a late leave cannot remove another connection's
    // entry. After stopping, the caller gets nullopt and must not call leave.
    std::optional<std::uint64_t> enter(std::function<void()> cancel) override {
        std::lock_guard lock(mutex_);
        if (stopping_) return std::nullopt;
        open_.emplace(next_, std::move(cancel));
        return next_++;
    }
    void leave(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        open_.erase(id);
        cv_.notify_all();
    }

    const Site& site() const override { return *site_; }
    std::uint16_t port() const { return port_; }
    Listener kind() const override { return kind_; }
    OwnHosts hosts(const std::optional<std::string>& local) const override {
        if (kind_ == Listener::lan) return OwnHosts::lan(listen_ip_, port_);
        // A steward listens on every address: it answers at the one it was
        // reached at, besides the loopback names.
        return OwnHosts::loopback(port_, local);
    }

private:
    static awaitable<void> accept_loop(std::shared_ptr<Server> self) {
        while (true) {
            // The strand keeps one connection's handlers from running at the same time, even if
            // several threads run the context.
            tcp::socket socket(asio::make_strand(self->io_));
            boost::system::error_code ec;
            co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // A closed acceptor ends the loop. Other errors, such as running out of
                // descriptors, may last, so the pause limits retries to about 20 a second.
                if (!self->acceptor_.is_open()) co_return;
                co_await daemon::co_sleep(std::chrono::milliseconds(50));
                continue;
            }
            std::optional<std::string> peer;
            std::optional<std::string> local;
            // Fails when the client has already gone; the address then stays empty.
            if (auto remote = socket.remote_endpoint(ec); !ec) peer = remote.address().to_string();
            if (auto here = socket.local_endpoint(ec); !ec) local = here.address().to_string();
            auto stream = std::make_shared<net::TcpEdge>(self->tls_ ? net::tls_server_edge(std::move(socket), self->tls_)
                                                                    : net::plain_edge(std::move(socket)));
            // Taken before the call below, whose arguments move stream away in no fixed order.
            auto executor = stream->get_executor();
            asio::co_spawn(executor, parts::serve_http(self, std::move(stream), std::move(peer), std::move(local)),
                           parts::report_end);
        }
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    std::shared_ptr<Site> site_;
    Listener kind_;
    // Null means plain HTTP.
    std::shared_ptr<ssl::context> tls_;
    std::uint16_t port_ = 0;
    std::string listen_ip_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, std::function<void()>> open_;
    std::uint64_t next_ = 0;
    bool stopping_ = false;
};

}  // namespace

Result<std::shared_ptr<WebServer>> start_server(daemon::Runtime& runtime, std::shared_ptr<Site> site, int fd,
                                                Listener kind, std::optional<TlsIdentity> tls) {
    auto server = std::make_shared<Server>(runtime, std::move(site), kind);
    TRY(server->open(fd, std::move(tls)));
    if (kind == Listener::loopback) {
        // The hosted arbiter's page is served here: its pump starts on this
        // server's timers, and its workers may not reach this port.
        auto hosted = server->site().hosted_handle();
        // The port is known only after open, and must be stored before the pump can start workers.
        hosted->own_port.store(server->port());
        server->site().daemon().arbiter_slot().serve_page(
            [hosted, pause = server->site().after()](int to_page, int from_page) {
                arbiter_host::pump(hosted, to_page, from_page, pause);
            });
    }
    server->start();
    return server;
}

Blocking runtime_blocking(daemon::Runtime& runtime) {
    // Holds the runtime by reference, as the adapters below do, so the runtime must outlive the
    // returned function.
    return [&runtime](std::function<void()> work) { runtime.blocking(std::move(work)); };
}

Blocking runtime_owner(daemon::Runtime& runtime) {
    return [&runtime](std::function<void()> work) { runtime.owner(std::move(work)); };
}

Blocking runtime_door(daemon::Runtime& runtime) {
    return [&runtime](std::function<void()> work) { runtime.door(std::move(work)); };
}

After runtime_after(daemon::Runtime& runtime) {
    asio::io_context& io = daemon::io_of(runtime);
    return [&io](std::chrono::milliseconds delay, std::function<void()> work) {
        auto timer = std::make_shared<asio::steady_timer>(io, delay);
        // The handler holds the timer itself: without that, the timer would be destroyed on return
        // and its wait cancelled. A cancelled wait skips the work.
        timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& ec) {
            if (!ec) work();
        });
    };
}

}  // namespace tarnwick::web
