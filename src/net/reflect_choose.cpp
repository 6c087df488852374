// Choosing a reflector: one by name, or a race of a list whose losers still
// say, for a short while, where they see this device.

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <charconv>

#include "net/reflect_parts.hpp"

namespace tarnwick::net::reflect {

namespace {

// "reflector wants HOST:PORT", or the host and the port.
Result<std::pair<std::string, std::uint16_t>> split_name(const std::string& name) {
    const auto colon = name.rfind(':');
    if (colon == std::string::npos) return fail(ErrorKind::invalid, "reflector wants HOST:PORT");
    std::string_view port_text = std::string_view(name).substr(colon + 1);
    if (port_text.empty()) return fail(ErrorKind::invalid, "cannot parse integer from empty string");
    if (port_text.size() > 1 && port_text.front() == '+') port_text.remove_prefix(1);
    std::uint16_t port = 0;
    const auto* end = port_text.data() + port_text.size();
    const auto [at, ec] = std::from_chars(port_text.data(), end, port);
    if (ec == std::errc::result_out_of_range) return fail(ErrorKind::invalid, "number too large to fit in target type");
    if (ec != std::errc() || at != end) return fail(ErrorKind::invalid, "invalid digit found in string");
    return std::pair(name.substr(0, colon), port);
}

void system_resolve(asio::io_context& io, const std::string& host, std::uint16_t port,
                    std::function<void(Result<std::vector<Address>>)> done) {
    auto resolver = std::make_shared<udp::resolver>(io);
    resolver->async_resolve(host, std::to_string(port),
                            [resolver, done = std::move(done)](boost::system::error_code ec,
                                                               udp::resolver::results_type results) {
                                if (ec) {
                                    done(std::unexpected(Error{ErrorKind::unavailable, ec.message()}));
                                    return;
                                }
                                std::vector<Address> out;
                                for (const auto& entry : results) out.push_back(address_of(entry.endpoint()));
                                done(std::move(out));
                            });
}

// One attempt at a name; `done` exactly once.
void attempt(asio::io_context& io, std::string name, Address door, DoorSocket from, Timing timing,
             std::shared_ptr<std::atomic<bool>> cancelled, std::function<void(Result<Reflected>)> done) {
    auto split = split_name(name);
    if (!split) {
        done(std::unexpected(split.error()));
        return;
    }
    auto [host, port] = std::move(*split);
    struct Once {
        std::mutex mutex;
        std::function<void(Result<Reflected>)> done;
        std::function<void(Result<Reflected>)> take() {
            std::lock_guard lock(mutex);
            return std::move(done);
        }
    };
    auto once = std::make_shared<Once>();
    once->done = std::move(done);
    auto timer = std::make_shared<asio::steady_timer>(io);
    timer->expires_after(timing.resolve_wait);
    const auto wait = timing.resolve_wait;
    timer->async_wait([once, name, wait, timer](boost::system::error_code ec) {
        if (ec) return;
        if (auto d = once->take())
            d(std::unexpected(Error{ErrorKind::unavailable,
                                    "reflector " + name + " did not resolve within " + duration_text(wait)}));
    });
    auto resolved = [&io, once, timer, name, host, door, from, timing, cancelled](Result<std::vector<Address>> found) {
        auto d = once->take();
        if (!d) return;
        timer->cancel();
        if (!found) {
            d(std::unexpected(found.error()));
            return;
        }
        if (found->empty()) {
            d(std::unexpected(Error{ErrorKind::unavailable, "reflector " + name + " did not resolve"}));
            return;
        }
        attach_cancellable(io, host, found->front(), door, from, timing, cancelled, std::move(d));
    };
    if (timing.resolve)
        timing.resolve(host, port, std::move(resolved));
    else
        system_resolve(io, host, port, std::move(resolved));
}

struct Race {
    std::mutex mutex;
    std::size_t left = 0;
    std::vector<std::string> failures;
    bool won = false;
    bool collecting = false;
    // Whether the racers probe from the door's socket: else no door socket
    // answer is waited for.
    bool probing = false;
    // Losers held until they say where they saw the door's socket.
    std::vector<Reflected> asked;
    std::size_t answers_due = 0;
    bool winner_in = false;
    std::function<void(Result<Attached>)> done;
    std::shared_ptr<Locked<std::vector<Address>>> others;
    std::optional<WatchSender<bool>> settled;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<asio::steady_timer> deadline;

    // Every racer is in and every answer that can still count: with no
    // other answer the winner's own compares with nothing.
    bool complete() const {
        if (left > 0 || answers_due > 0) return false;
        return winner_in || others->copy().empty();
    }
    // The collector's end: the others are final, the losers held go.
    void settle(std::unique_lock<std::mutex>& lock) {
        if (!collecting) return;
        collecting = false;
        cancelled->store(true);
        auto sender = std::move(settled);
        auto losers = std::move(asked);
        lock.unlock();
        if (deadline) deadline->cancel();
        if (sender) sender->send(true);
    }
};

// Waits for where a racer sees the door's socket (none when its link ends
// first) and hands it on. The race is held weakly: once it settled, a late
// answer has nothing to add.
void on_door_seen(std::weak_ptr<Race> weak, WatchReceiver<std::optional<Address>> rx,
                  std::function<void(Race&, std::optional<Address>)> then) {
    rx.next([weak, rx, then](bool open) mutable {
        const auto race = weak.lock();
        if (!race) return;
        std::optional<Address> at;
        if (open) at = rx.take();
        then(*race, at);
        std::unique_lock lock(race->mutex);
        if (race->collecting && race->complete()) race->settle(lock);
    });
}

void racer_done(const std::shared_ptr<Race>& race, const std::string& name, Result<Reflected> got) {
    std::unique_lock lock(race->mutex);
    --race->left;
    if (!race->won) {
        if (!got) {
            race->failures.push_back(name + ": " + got.error().message);
            if (race->left > 0) return;
            std::string joined;
            for (std::size_t i = 0; i < race->failures.size(); ++i) joined += (i ? "; " : "") + race->failures[i];
            auto done = std::move(race->done);
            lock.unlock();
            done(std::unexpected(Error{ErrorKind::unavailable, "no reflector allocated (" + joined + ")"}));
            return;
        }
        race->won = true;
        race->others = got->dispute().others;
        WatchSender<bool> settled(false);
        got->resettle(settled.subscribe());
        race->settled.emplace(std::move(settled));
        race->collecting = true;
        race->winner_in = !race->probing;
        auto done = std::move(race->done);
        const auto door_seen = got->door_seen();
        Attached attached{std::move(*got), name};
        if (race->complete()) race->settle(lock);
        else lock.unlock();
        if (race->probing)
            on_door_seen(race, door_seen, [](Race& r, std::optional<Address>) {
                std::lock_guard held(r.mutex);
                r.winner_in = true;
            });
        done(std::move(attached));
        return;
    }
    if (race->collecting && got && race->probing) {
        ++race->answers_due;
        const auto door_seen = got->door_seen();
        race->asked.push_back(std::move(*got));
        lock.unlock();
        on_door_seen(race, door_seen, [](Race& r, std::optional<Address> at) {
            std::lock_guard held(r.mutex);
            --r.answers_due;
            if (at) r.others->with([&](std::vector<Address>& o) { o.push_back(*at); });
        });
        return;
    }
    if (race->collecting && race->complete()) race->settle(lock);
    // A loser's link ends here, with `got`.
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

void attach_named(asio::io_context& io, std::string name, Address door, Timing timing,
                  std::function<void(Result<Reflected>)> done) {
    attempt(io, std::move(name), door, DoorSocket{}, std::move(timing), nullptr, std::move(done));
}

void attach_any(asio::io_context& io, std::vector<std::string> names, Address door, DoorSocket from, Timing timing,
                std::function<void(Result<Attached>)> done) {
    if (names.empty()) {
        done(std::unexpected(Error{ErrorKind::unavailable, "no reflector allocated ()"}));
        return;
    }
    auto race = std::make_shared<Race>();
    race->left = names.size();
    race->probing = from.fd >= 0;
    race->done = std::move(done);
    race->deadline = std::make_unique<asio::steady_timer>(io);
    // The collector's time runs from the win; until then the deadline is
    // set far off and moved when a racer wins.
    for (const auto& name : names) {
        const auto wait = timing.collect_wait;
        attempt(io, name, door, from, timing, race->cancelled, [race, name, wait](Result<Reflected> got) {
            const bool first_win = got && [&] {
                std::lock_guard lock(race->mutex);
                return !race->won;
            }();
            racer_done(race, name, std::move(got));
            if (!first_win) return;
            std::lock_guard lock(race->mutex);
            if (!race->collecting) return;
            race->deadline->expires_after(wait);
            race->deadline->async_wait([race](boost::system::error_code ec) {
                if (ec) return;
                std::unique_lock lock(race->mutex);
                race->settle(lock);
            });
        });
    }
}

}  // namespace tarnwick::net::reflect
