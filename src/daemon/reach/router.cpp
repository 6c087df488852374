// The router loop and the removal of its mapping at shutdown.

#include "daemon/reach/router.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>

#include "daemon/asio.hpp"
#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/door_here.hpp"
#include "substrate/capability.hpp"
#include "substrate/relay.hpp"

namespace tarnwick::daemon {

// The loop's parts live in a named namespace and its waits start from
// named types: what `resume_when` holds must have linkage, and a lambda
// written in a coroutine body has none.
namespace router_steps {

namespace portmap = net::portmap;
using Clock = std::chrono::steady_clock;
constexpr auto k_router_interval = std::chrono::seconds(1200);
constexpr auto k_attempt_limit = std::chrono::seconds(3);
constexpr auto k_removal_limit = std::chrono::seconds(1);

bool refused_v4(const boost::asio::ip::address_v4& ip) {
    const auto b = ip.to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168);
}

// The pass's wait: the interval's next tick or a wake, whichever first. A
// wake given while no pass waits stays for the next wait (Notify keeps
// one), and the wait registered on it is never dropped.
struct Waking {
    std::mutex mutex;
    bool woken = false;
    std::function<void()> waiter;
    std::uint64_t turn = 0;  // which wait `waiter` belongs to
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

void listen(const std::shared_ptr<Waking>& waking, const std::shared_ptr<Instance>& instance) {
    std::weak_ptr<Instance> weak = instance;
    instance->again.wait([waking, weak] {
        waking->wake();
        if (auto held = weak.lock(); held && !waking->stopped) listen(waking, held);
    });
}

// The start of the pass's wait, for `resume_when`: resumes at the tick or
// at a wake, once.
struct TickOrWake {
    std::shared_ptr<Waking> waking;
    Clock::time_point tick;

    template <class Resume>
    void operator()(Resume resume) const {
        auto once = std::make_shared<std::atomic<bool>>(false);
        std::function<void()> finish = [once, resume]() mutable {
            if (!once->exchange(true)) resume(true);
        };
        std::uint64_t turn = 0;
        {
            std::lock_guard lock(waking->mutex);
            if (waking->woken || waking->stopped) {
                waking->woken = false;
                finish();
                return;
            }
            waking->waiter = finish;
            turn = ++waking->turn;
        }
        Runtime* runtime = Runtime::current();
        if (runtime == nullptr) return;
        runtime->after(std::max(Clock::duration::zero(), tick - Clock::now()),
                       [waking = waking, finish, turn]() mutable {
                           {
                               std::lock_guard lock(waking->mutex);
                               if (waking->turn == turn) waking->waiter = nullptr;
                           }
                           finish();
                       });
    }
};

portmap::Nonce fresh_nonce() {
    const hail::CapabilityKey key = hail::CapabilityKey::generate();
    portmap::Nonce nonce{};
    std::copy_n(key.bytes().data(), nonce.size(), nonce.begin());
    return nonce;  // the key wipes itself as it goes
}

// One attempt at a mapping under the pass's limit, for `resume_when`.
struct AskOnce {
    Runtime* runtime;
    std::string lan;
    std::uint16_t port;

    template <class Resume>
    void operator()(Resume resume) const {
        portmap::Where where;
        where.nonce = fresh_nonce;
        portmap::map_within(io_of(*runtime), lan, port, std::move(where), k_attempt_limit,
                            [resume](std::optional<portmap::Mapped> mapped) mutable { resume(std::move(mapped)); });
    }
};

void say(const RouterStep& step) {
    std::FILE* to = step.kind == RouterStep::Kind::out ? stdout : stderr;
    std::fprintf(to, "%s\n", step.text.c_str());
    std::fflush(to);
}

asio::awaitable<void> router_loop(std::weak_ptr<Daemon> weak, std::shared_ptr<Instance> instance,
                                  std::shared_ptr<Waking> waking, Runtime& runtime) {
    const std::uint16_t port = instance->port();
    RouterLoop loop;
    auto tick = Clock::now();
    for (;;) {
        co_await resume_when<bool>(TickOrWake{waking, tick});
        if (waking->stopped) co_return;
        if (Clock::now() >= tick) tick = Clock::now() + k_router_interval;
        const std::optional<std::string> seen = instance->seen_as();
        std::optional<portmap::Mapped> mapped;
        if (const auto lan = lan_ip(); lan && in_private_range(*lan)) mapped = co_await resume_when<std::optional<portmap::Mapped>>(AskOnce{&runtime, *lan, port});
        auto d = weak.lock();
        // Once the daemon stops, no pass may hold a mapping the shutdown
        // has already removed, or is about to miss.
        if (!d || waking->stopped || d->stopping.load()) co_return;
        const std::vector<RouterStep> steps = d->door_here().reach.with(
            [&](Reach& reach) { return loop.pass(std::move(mapped), seen, port, d->profile_name(), reach); });
        for (const RouterStep& step : steps) {
            if (step.kind == RouterStep::Kind::out || step.kind == RouterStep::Kind::err) say(step);
            else (void)set_direct(*d, step.text, step.kind == RouterStep::Kind::direct_on);
        }
    }
}

}  // namespace router_steps

using namespace router_steps;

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
    auto waking = std::make_shared<Waking>();
    listen(waking, instance);
    asio::co_spawn(io_of(runtime), router_loop(d.me(), instance, waking, runtime), asio::detached);
    instance->add_task([waking] {
        waking->stopped = true;
        waking->wake();
    });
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
