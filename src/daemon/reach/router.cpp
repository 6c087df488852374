// The router loop and the removal of its mapping at shutdown.

#include "daemon/reach/router.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "daemon/asio.hpp"
#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/door_here.hpp"
#include "substrate/capability.hpp"
#include "substrate/relay.hpp"

namespace tarnwick::daemon {

namespace {

namespace portmap = net::portmap;
using Clock = std::chrono::steady_clock;
constexpr auto k_router_interval = std::chrono::seconds(1200);
// Long enough to reach a router that answers NAT-PMP alone when no device
// answers the search: the search's second, PCP's two tries of a second at
// the guessed gateway, then NAT-PMP's map and address questions (two
// seconds each at most). At three seconds, NAT-PMP was never asked.
constexpr auto k_attempt_limit = std::chrono::seconds(8);
constexpr auto k_removal_limit = std::chrono::seconds(1);

bool refused_v4(const boost::asio::ip::address_v4& ip) {
    const auto b = ip.to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168);
}

portmap::Nonce fresh_nonce() {
    const hail::CapabilityKey key = hail::CapabilityKey::generate();
    portmap::Nonce nonce{};
    std::copy_n(key.bytes().data(), nonce.size(), nonce.begin());
    return nonce;  // the key wipes itself as it goes
}

// One running loop (held by its stop among the instance's tasks; the
// instance is let go of when the stop has run). Its passes follow each other by callbacks on the
// runtime (no coroutine: g++ 12 destroys some temporaries of a full
// expression holding a co_await twice). A wake given while no pass waits
// is kept for the next wait, and each wait goes on once, by the tick or by
// a wake, whichever comes first.
struct Loop {
    std::weak_ptr<Daemon> daemon;
    std::shared_ptr<Instance> instance;  // held until the loop ends
    Runtime* runtime = nullptr;
    std::uint16_t port = 0;
    RouterLoop judge;
    Clock::time_point tick = Clock::now();

    std::mutex mutex;
    bool woken = false;                 // under mutex
    std::function<void()> waiter;       // under mutex
    std::uint64_t turn = 0;             // under mutex: which wait `waiter` belongs to
    std::atomic<bool> stopped{false};

    void wake() {
        std::function<void()> then;
        {
            std::lock_guard lock(mutex);
            if (waiter) then = std::exchange(waiter, nullptr);
            else woken = true;
        }
        if (then) then();
    }
};

void run_pass(const std::shared_ptr<Loop>& loop);

// Waits for the tick or a wake, then runs the next pass.
void wait_for_pass(const std::shared_ptr<Loop>& loop) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Loop> weak = loop;
    std::function<void()> go = [weak, once] {
        auto held = weak.lock();
        if (held && !once->exchange(true)) run_pass(held);
    };
    std::uint64_t turn = 0;
    {
        std::lock_guard lock(loop->mutex);
        if (!loop->woken && !loop->stopped) {
            loop->waiter = go;
            turn = ++loop->turn;
        }
    }
    if (turn == 0) {
        {
            std::lock_guard lock(loop->mutex);
            loop->woken = false;
        }
        go();
        return;
    }
    loop->runtime->after(std::max(Clock::duration::zero(), loop->tick - Clock::now()), [weak, go, turn] {
        if (auto held = weak.lock()) {
            std::lock_guard lock(held->mutex);
            if (held->turn == turn) held->waiter = nullptr;
        }
        go();
    });
}

void say(const RouterStep& step) {
    std::FILE* to = step.kind == RouterStep::Kind::out ? stdout : stderr;
    std::fprintf(to, "%s\n", step.text.c_str());
    std::fflush(to);
}

void finish_pass(const std::shared_ptr<Loop>& loop, std::optional<portmap::Mapped> mapped,
                 const std::optional<std::string>& seen) {
    auto d = loop->daemon.lock();
    // Once the daemon stops, no pass may hold a mapping the shutdown has
    // already removed, or is about to miss.
    if (!d || loop->stopped || d->stopping.load()) return;
    const std::string profile = d->profile_name();
    const std::vector<RouterStep> steps = d->door_here().reach.with(
        [&](Reach& reach) { return loop->judge.pass(std::move(mapped), seen, loop->port, profile, reach); });
    std::vector<RouterStep> ways;
    for (const RouterStep& step : steps) {
        if (step.kind == RouterStep::Kind::out || step.kind == RouterStep::Kind::err) say(step);
        else ways.push_back(step);
    }
    // Changing the direct list signs every record again: the blocking
    // pool's work, in the judge's order (a withdrawal before its successor).
    if (!ways.empty())
        loop->runtime->blocking([weak = loop->daemon, instance = loop->instance, ways = std::move(ways)] {
            const auto d = weak.lock();
            if (!d) return;
            for (const RouterStep& step : ways)
                set_direct(*d, *instance, step.text, step.kind == RouterStep::Kind::direct_on);
        });
    wait_for_pass(loop);
}

void run_pass(const std::shared_ptr<Loop>& loop) {
    if (loop->stopped) return;
    if (Clock::now() >= loop->tick) loop->tick = Clock::now() + k_router_interval;
    std::optional<std::string> seen = loop->instance->seen_as();
    const std::optional<std::string> lan = lan_ip();
    if (!lan || !in_private_range(*lan)) {
        finish_pass(loop, std::nullopt, seen);
        return;
    }
    portmap::Where where;
    where.nonce = fresh_nonce;
    portmap::map_within(io_of(*loop->runtime), *lan, loop->port, std::move(where), k_attempt_limit,
                        [loop, seen = std::move(seen)](std::optional<portmap::Mapped> mapped) {
                            finish_pass(loop, std::move(mapped), seen);
                        });
}

// The instance's wake, listened for again after each one while the loop runs.
void listen(const std::shared_ptr<Loop>& loop) {
    std::weak_ptr<Loop> weak = loop;
    loop->instance->again.wait([weak] {
        auto held = weak.lock();
        if (!held || held->stopped) return;
        held->wake();
        listen(held);
    });
}

}  // namespace



bool portmap_enabled() {
    const auto value = env_text("TARNWICK1_PORTMAP");
    return portmap::enabled(value ? std::optional<std::string_view>(*value) : std::nullopt,
                            hail::relay::publish_allowed());
}

bool in_private_range(std::string_view ip) {
    boost::system::error_code error;
    const auto v4 = boost::asio::ip::make_address_v4(std::string(ip), error);
    if (error) return false;
    const auto b = v4.to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

std::optional<std::string> public_way(const std::optional<portmap::Mapped>& mapped,
                                      const std::optional<std::string>& seen) {
    if (!mapped) return std::nullopt;
    std::optional<std::string> ip = mapped->ip;
    if (!ip && seen) ip = ip_of(*seen);
    if (!ip) return std::nullopt;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(*ip, error);
    if (error) return std::nullopt;
    const std::string port = std::to_string(mapped->port);
    if (address.is_v4()) {
        if (refused_v4(address.to_v4())) return std::nullopt;
        return address.to_string() + ":" + port;
    }
    return "[" + address.to_string() + "]:" + port;
}

std::vector<RouterStep> RouterLoop::pass(std::optional<portmap::Mapped> mapped, const std::optional<std::string>& seen,
                                         std::uint16_t port, std::string_view profile, Reach& reach) {
    using Kind = RouterStep::Kind;
    std::vector<RouterStep> steps;
    if (const auto way = public_way(mapped, seen)) {
        reach.mapped = *way;
        reach.router = std::string(mapped->how);
        reach.held = Held{*mapped, port};
        told_ = false;
        if (said_ == way) return steps;
        if (said_) steps.push_back({Kind::direct_off, *said_});
        steps.push_back({Kind::out, std::string(profile) + ": the router forwards " + *way + " to this door (" +
                                        std::string(mapped->how) + ")"});
        steps.push_back({Kind::direct_on, *way});
        said_ = way;
        return steps;
    }
    const std::string reason =
        mapped ? "the router mapped a port (" + std::string(mapped->how) + ") but to no address a visitor could reach"
               : std::string(k_no_router);
    reach.mapped = std::nullopt;
    reach.router = reason;
    reach.held = std::nullopt;
    if (said_) {
        steps.push_back({Kind::err, "the router stopped forwarding " + *said_ + "; the reflector carries this door now"});
        steps.push_back({Kind::direct_off, *said_});
        said_ = std::nullopt;
    } else if (!told_) {
        steps.push_back({Kind::err, reason + "; asking again every " + std::to_string(k_router_minutes) + " min"});
        told_ = true;
    }
    return steps;
}

void ask_the_router(Daemon& d, Runtime& runtime, const std::shared_ptr<Instance>& instance) {
    auto loop = std::make_shared<Loop>();
    loop->daemon = d.me();
    loop->instance = instance;
    loop->runtime = &runtime;
    loop->port = instance->port();
    listen(loop);
    // The stop kept among the instance's tasks is what holds the loop
    // between passes; waits and wakes hold it weakly.
    instance->add_task([loop] {
        loop->stopped = true;
        loop->wake();
    });
    runtime.post([loop] { wait_for_pass(loop); });
}

void remove_held(Daemon& d) {
    const std::optional<Held> held = d.door_here().reach.with([](Reach& reach) { return std::exchange(reach.held, {}); });
    if (!held) return;
    // A context of its own: the removal neither waits for the runtime's
    // threads nor outlives its second.
    asio::io_context io;
    portmap::unmap(io, held->mapped, held->port, [](bool) {});
    io.run_for(k_removal_limit);
}

}  // namespace tarnwick::daemon
