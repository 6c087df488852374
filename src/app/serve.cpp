#include "app/serve.hpp"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "daemon/asio.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/start.hpp"
#include "daemon/tray_asks.hpp"
#include "util/notify.hpp"
#include "vault/key_source.hpp"
#include "web/door_through.hpp"
#include "web/server.hpp"
#include "web/site.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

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
                   std::optional<LanListener> lan, const std::function<std::shared_ptr<daemon::StartTask>()>& begin) {
    auto& io = daemon::io_of(runtime);
    auto watch = std::make_shared<StopWatch>();
    watch_supervisor(*d, watch);
    // Caught before anything is answered: a SIGTERM right after the first
    // answer (a service manager's stop, a test's) ends the program cleanly,
    // not by the signal's default action.
    auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
    signals->async_wait([watch](const boost::system::error_code& ec, int signal) {
        if (!ec) watch->fire(signal == SIGTERM ? Trigger::terminate : Trigger::interrupt);
    });

    // The person's requests run on the owner pool, never queued behind the
    // daemon's own background work; work that an owner request of the door
    // starts runs on that callable's own threads, not on the pool whose
    // threads wait for it; other devices' requests at /t/ run on the door's
    // pool, as over QUIC.
    auto site = web::full_router(d, web::runtime_after(runtime), web::through_blocking(web::runtime_owner(runtime)),
                                 web::runtime_door(runtime));
    // Owner requests that come through the door run through this router.
    d->door_here().owner_router.set(web::door_through(site));
    auto started = web::start_server(runtime, site, listener, web::Listener::loopback);
    if (!started) return std::unexpected(started.error());
    const std::shared_ptr<web::WebServer> server = *started;
    std::shared_ptr<web::WebServer> lan_server;
    if (lan) {
        auto over_tls = web::start_server(runtime, site, lan->fd, web::Listener::lan, std::move(lan->identity));
        if (!over_tls) return std::unexpected(over_tls.error());
        lan_server = *over_tls;
        d->set_public_base("https://" + lan->address);
    }
    d->stop_wake().wait([watch] { watch->fire(Trigger::stop); });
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
    d->door_here().owner_router.set({});
    server->stop();
    if (lan_server) lan_server->stop();
    (void)server->drained(Clock::now() + k_drain);
    if (lan_server) (void)lan_server->drained(Clock::now() + k_drain);

    start->cancel();
    start->wait();
    daemon::shutdown(*d);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace tarnwick::app
