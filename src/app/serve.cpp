#include "app/serve.hpp"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/asio.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/start.hpp"
#include "daemon/tray_asks.hpp"
#include "util/notify.hpp"
#include "vault/key_source.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_max_head = 16 * 1024;
constexpr auto k_head_time = std::chrono::seconds(10);
constexpr auto k_drain = std::chrono::seconds(1);

// What ended serving; the first to fire wins and later ones change nothing.
enum class Trigger { interrupt, terminate, stop, supervisor };

class StopWatch {
public:
    void fire(Trigger trigger) {
        std::lock_guard lock(mutex_);
        if (fired_) return;
        fired_ = trigger;
        cv_.notify_all();
    }
    Trigger wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return fired_.has_value(); });
        return *fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Trigger> fired_;
};

// The loopback listener: until the local web server is built, every
// request is answered 503 with a plain sentence and the connection closed,
// so that no client waits on it.
class Placeholder : public std::enable_shared_from_this<Placeholder> {
public:
    Placeholder(asio::io_context& io, int fd) : io_(io), acceptor_(io) {
        boost::system::error_code ec;
        acceptor_.assign(tcp::v4(), fd, ec);
        if (ec) acceptor_.assign(tcp::v6(), fd, ec);
    }

    void start() { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }

    // Stops accepting and asks every open connection to end.
    void stop() {
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor_.close(ec);
            std::lock_guard lock(self->mutex_);
            self->stopping_ = true;
            for (const auto& socket : self->open_)
                asio::post(socket->get_executor(), [socket] {
                    boost::system::error_code ignored;
                    socket->cancel(ignored);
                });
            self->cv_.notify_all();
        });
    }

    // True once stopped and every connection has closed, within `until`.
    bool drained(Clock::time_point until) {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, until, [this] { return stopping_ && open_.empty(); });
    }

private:
    using Socket = std::shared_ptr<tcp::socket>;

    static daemon::asio::awaitable<void> accept_loop(std::shared_ptr<Placeholder> self) {
        while (true) {
            auto socket = std::make_shared<tcp::socket>(asio::make_strand(self->io_));
            boost::system::error_code ec;
            co_await self->acceptor_.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (!self->acceptor_.is_open()) co_return;
                co_await daemon::co_sleep(std::chrono::milliseconds(50));
                continue;
            }
            {
                std::lock_guard lock(self->mutex_);
                if (self->stopping_) co_return;
                self->open_.insert(socket);
            }
            asio::co_spawn(socket->get_executor(), answer(self, socket), asio::detached);
        }
    }

    static daemon::asio::awaitable<void> answer(std::shared_ptr<Placeholder> self, Socket socket) {
        asio::steady_timer timer(socket->get_executor(), k_head_time);
        timer.async_wait([socket](const boost::system::error_code& ec) {
            boost::system::error_code ignored;
            if (!ec) socket->cancel(ignored);
        });
        std::string head;
        boost::system::error_code ec;
        co_await asio::async_read_until(*socket, asio::dynamic_buffer(head, k_max_head), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
        timer.cancel();
        if (!ec) {
            const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: " +
                                      std::to_string(k_no_pages.size()) + "\r\nConnection: close\r\n\r\n" +
                                      std::string(k_no_pages);
            co_await asio::async_write(*socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
        }
        socket->shutdown(tcp::socket::shutdown_both, ec);
        socket->close(ec);
        std::lock_guard lock(self->mutex_);
        self->open_.erase(socket);
        self->cv_.notify_all();
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<Socket> open_;
    bool stopping_ = false;
};

// With `TARNWICK1_SUPERVISED=1` the tray that started this daemon holds its
// standard input: its end, or any read error, means the tray has gone.
void watch_supervisor(daemon::Daemon& d, const std::shared_ptr<StopWatch>& watch) {
    const char* supervised = std::getenv("TARNWICK1_SUPERVISED");
    if (supervised == nullptr || std::string_view(supervised) != "1") return;
    d.tray().supervised.store(true);
    if (!vault::is_serve_mode()) d.chooser.store(true);
    std::thread([watch] {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        watch->fire(Trigger::supervisor);
    }).detach();
}

}  // namespace

Result<void> serve(daemon::Runtime& runtime, std::shared_ptr<daemon::Daemon> d, int listener,
                   const std::function<std::shared_ptr<daemon::StartTask>()>& begin) {
    auto& io = daemon::io_of(runtime);
    auto watch = std::make_shared<StopWatch>();
    watch_supervisor(*d, watch);

    auto server = std::make_shared<Placeholder>(io, listener);
    auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
    signals->async_wait([watch](const boost::system::error_code& ec, int signal) {
        if (!ec) watch->fire(signal == SIGTERM ? Trigger::terminate : Trigger::interrupt);
    });
    d->stop_wake().wait([watch] { watch->fire(Trigger::stop); });
    server->start();
    const std::shared_ptr<daemon::StartTask> start = begin();

    const Trigger trigger = watch->wait();
    // SIGTERM gets its default action back; later interrupts stay caught
    // and unanswered, so that a second one cannot cut the shutdown short.
    asio::post(io, [signals] {
        boost::system::error_code ignored;
        signals->remove(SIGTERM, ignored);
        signals->async_wait([](const boost::system::error_code&, int) {});
    });
    if (trigger == Trigger::supervisor) {
        std::fputs("\ntarnwick1: the supervisor is gone.\n", stdout);
        std::fflush(stdout);
    }
    daemon::say_stopping(*d);
    server->stop();
    (void)server->drained(Clock::now() + k_drain);

    start->cancel();
    start->wait();
    daemon::shutdown(*d);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace tarnwick::app
