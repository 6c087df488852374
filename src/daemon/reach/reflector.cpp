#include "daemon/reach/reflector.hpp"

#include <cstdio>
#include <future>

#include "daemon/asio.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/instance_file.hpp"
#include "daemon/live_links.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/sync/sync.hpp"
#include "door/bridge.hpp"
#include "util/reflector_hosts.hpp"

namespace tarnwick::daemon {

namespace rf = net::reflect;

namespace {

void say(const std::string& line) {
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

// Waits for the next change of `rx` and runs `body` with the new value on
// the blocking pool (it may sign and push), then waits again; ends when the
// report closes or the daemon is gone.
template <class T>
void follow(std::weak_ptr<Daemon> weak, Runtime* runtime, WatchReceiver<T> rx,
            std::function<void(Daemon&, T)> body) {
    rx.next([weak, runtime, rx, body](bool open) mutable {
        if (!open) return;
        T value = rx.take();
        if (weak.expired()) return;
        runtime->blocking([weak, runtime, rx, body, value]() mutable {
            {
                auto d = weak.lock();
                if (!d) return;
                body(*d, value);
            }
            follow(weak, runtime, rx, body);
        });
    });
}

std::optional<std::string> text_of(const std::optional<rf::Address>& a) {
    if (!a) return std::nullopt;
    return a->text();
}

// The IP of an address with the door's own port in place of its own.
std::string with_port(const rf::Address& a, std::uint16_t port) {
    rf::Address out = a;
    out.port = port;
    out.flow_label = 0;
    out.scope = 0;
    return out.text();
}

bool holds(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

// Longer than the race of names can take (a lookup, five registrations, the
// collection), so that only a stopped transport reaches it.
constexpr std::chrono::seconds k_attach_limit{30};

// The attachment's answer; an error once the stop began or the limit passed,
// since a stopped transport never answers and the stop waits for this
// thread. A late attachment is dropped with the promise's last holder.
template <class T>
Result<T> wait_for(Daemon& d, std::future<Result<T>>& f) {
    const auto until = std::chrono::steady_clock::now() + k_attach_limit;
    while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (d.stopping.load()) return fail(ErrorKind::unavailable, "no reflector: the daemon is stopping");
        if (std::chrono::steady_clock::now() >= until)
            return fail(ErrorKind::unavailable, "no reflector answered within 30s");
    }
    return f.get();
}

}  // namespace

std::optional<SeenStep> seen_step(const std::optional<std::string>& last, const std::optional<rf::Address>& at,
                                  bool disputed, std::uint16_t door_port, const std::vector<std::string>& direct) {
    std::optional<std::string> candidate;
    if (at && !disputed) candidate = seen_candidate(at->text(), at->port, {});
    if (candidate == last) return std::nullopt;
    SeenStep step;
    step.candidate = candidate;
    if (last) {
        step.withdraw = last;
    } else if (at) {
        if (auto guess = with_port(*at, door_port); guess != candidate) step.withdraw = guess;
    }
    if (candidate && !holds(direct, *candidate)) step.offer = candidate;
    return step;
}

std::optional<std::string> bridge_url(std::string_view host, const rf::Address& reflector,
                                      std::uint16_t wake_port, std::string_view relay_url) {
    const auto relay_port = rf::relay_port_of(relay_url);
    if (!relay_port) return std::nullopt;
    const std::string tail = "/bridge/" + std::to_string(*relay_port);
    for (const auto builtin : hail::k_reflector_hosts)
        if (host == builtin) return "wss://" + std::string(host) + tail;
    rf::Address at = reflector;
    at.port = wake_port;
    return "ws://" + at.text() + tail;
}

bool move_relay(hail::DoorSpec& spec, const std::string& url) {
    auto current = spec.relay_url->read();
    if (!current) return false;
    spec.relay_url->write(std::optional<std::string>(url));
    return true;
}

std::string seen_door_line(const std::string& candidate) {
    return "this device's door is seen at " + candidate + ": a way in for visitors with no router setup";
}

std::string agreed_line(const std::string& door_seen) {
    return "the mirrors saw this device's door at one port, " + door_seen + ": no symmetric NAT";
}

std::string disputed_line(const std::string& candidate, bool forwarded) {
    if (forwarded)
        return candidate +
               ": the mirrors saw this device at different ports (a symmetric NAT), but the router forwards it; kept";
    return candidate + " is not a way in: the mirrors saw this device at different ports (a symmetric NAT); withdrawn";
}

rf::DoorSocket door_socket_of(const door::DoorCert& cert) {
    return rf::DoorSocket{cert.socket(), std::make_shared<door::DoorCert>(cert)};
}

Result<rf::Reflected> reflect(Daemon& d, Runtime& runtime, const rf::Address& door, rf::DoorSocket from,
                              const std::vector<std::string>& list) {
    std::lock_guard attaching(d.door_here().attach_mutex);
    auto& io = io_of(runtime);
    if (const auto remembered = d.reflector()) {
        auto p = std::make_shared<std::promise<Result<rf::Reflected>>>();
        auto f = p->get_future();
        rf::attach_named(io, *remembered, door, rf::Timing{},
                              [p](Result<rf::Reflected> r) { p->set_value(std::move(r)); });
        if (f.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
            auto got = f.get();
            if (got) return got;
            say("reflector " + *remembered + " stopped answering (" + got.error().message + "); choosing again");
        } else {
            // A late attachment is dropped with the promise's last holder.
            say("reflector " + *remembered + " did not answer within 2s; choosing again");
        }
    }
    auto p = std::make_shared<std::promise<Result<rf::Attached>>>();
    auto f = p->get_future();
    // Every racer probes from the door's own socket, so that their answers
    // compare one socket's mappings.
    rf::attach_any(io, list, door, std::move(from), rf::Timing{},
                   [p](Result<rf::Attached> r) { p->set_value(std::move(r)); });
    auto won = wait_for(d, f);
    if (!won) return std::unexpected(won.error());
    (void)record_relay(d.dir(), won->name);
    d.set_reflector(won->name);
    return std::move(won->link);
}

void follow_moves(Daemon& d, Runtime& runtime, const ReflectorLink& link) {
    follow<std::string>(d.me(), &runtime, link->relay(), [](Daemon& d, std::string url) {
        say("the reflector moved this instance to " + url);
        (void)republish_all(d, [url](hail::DoorSpec& spec) { return move_relay(spec, url); });
    });
}

void follow_wakes(Daemon& d, Runtime& runtime, const ReflectorLink& link) {
    follow<std::uint64_t>(d.me(), &runtime, link->bumps(), [](Daemon& d, std::uint64_t) { drain_mail_soon(d); });
    auto running = std::make_shared<std::atomic<bool>>(false);
    auto relay = link->relay();
    const std::string host = link->host();
    const rf::Address at = link->addr();
    follow<std::optional<rf::Wake>>(
        d.me(), &runtime, link->wakes(),
        [running, relay, host, at, &runtime](Daemon& d, std::optional<rf::Wake> wake) {
            if (!wake || running->load()) return;
            const auto url = bridge_url(host, at, wake->port, relay.peek());
            if (!url) return;
            door::bridge::Inputs inputs;
            inputs.url = *url;
            inputs.door_name = host + ":" + std::to_string(*rf::relay_port_of(relay.peek()));
            inputs.wake = wake->value;
            inputs.spaces = d.door_here().served;
            inputs.daemon = daemon_link(d);
            inputs.run_blocking = [&runtime](std::function<void()> work) { runtime.door(std::move(work)); };
            inputs.livelink = [weak = d.me()](std::string_view handle, std::string_view payload,
                                              std::optional<Instant>& last_try, bool& closed) {
                const auto held = weak.lock();
                return held ? livelink_reply(*held, handle, payload, last_try, closed) : std::string();
            };
            inputs.live_closed = [weak = d.me()] {
                if (const auto held = weak.lock()) livelink_closed(*held);
            };
            running->store(true);
            door::bridge::run(io_of(runtime), std::move(inputs), [running, url = *url](Result<void> ended) {
                running->store(false);
                if (!ended) say("bridge " + url + ": " + ended.error().message);
            });
        });
}

void follow_seen(Daemon& d, Runtime& runtime, const ReflectorLink& link, const door::DoorCert& cert) {
    auto [fd, keep] = door_socket_of(cert);
    link->punch_from(fd, std::move(keep));
    auto last = std::make_shared<std::optional<std::string>>();
    std::function<void(Daemon&, std::optional<rf::Address>)> step_on = [last](Daemon& d,
                                                                             std::optional<rf::Address> at) {
        const auto instance = running_door(d);
        if (!instance) return;
        const bool disputed = instance->dispute() ? instance->dispute()->disputed() : true;
        const auto step = seen_step(*last, at, disputed, instance->port(), instance->direct->read());
        if (!step) return;
        if (step->withdraw) set_direct(d, *instance, *step->withdraw, false);
        if (step->offer) {
            say(seen_door_line(*step->offer));
            set_direct(d, *instance, *step->offer, true);
        }
        d.door_here().reach.with([&](Reach& reach) { reach.door = step->candidate; });
        *last = step->candidate;
    };
    // Only once the race's other answers are in: before, the door socket's
    // address could be offered just as they dispute it.
    link->disputed_later([weak = d.me(), runtime = &runtime, seen = link->door_seen(), step_on](bool) {
        follow<std::optional<rf::Address>>(weak, runtime, seen, step_on);
    });
}

void follow_public(Daemon& d, Runtime& runtime, const ReflectorLink& link) {
    auto previous = std::make_shared<std::optional<rf::Address>>(link->seen_as());
    follow<std::optional<rf::Address>>(
        d.me(), &runtime, link->seen_changes(), [previous](Daemon& d, std::optional<rf::Address> seen) {
            const auto instance = running_door(d);
            if (!instance) return;
            std::optional<std::string> old;
            if (*previous) old = with_port(**previous, instance->port());
            *previous = seen;
            d.door_here().reach.with([&](Reach& reach) { reach.seen = text_of(seen); });
            instance->wake_router();
            const bool changed = instance->direct->update(
                [&](std::vector<std::string>& direct) { return republic(direct, old, text_of(seen), instance->port()); });
            if (!changed) return;
            say("this device is seen at another public address; its records say so");
            (void)republish_all(d, [](hail::DoorSpec&) { return true; });
            announce_doors(d);
        });
}

void withdraw_if_disputed(Daemon& d, Runtime& runtime, const std::shared_ptr<Instance>& instance,
                          const std::string& candidate) {
    const auto dispute = instance->dispute();
    if (!dispute) return;
    // The answer comes on the link's side; withdrawing signs every record
    // again, which is the blocking pool's work.
    dispute->later([weak = d.me(), runtime = &runtime, held = std::weak_ptr<Instance>(instance), candidate,
                    seen = dispute->door_seen, others = dispute->others](bool disputed) {
        if (!disputed) {
            // Said only when other reflectors answered: a lone one proves nothing.
            const auto at = seen.peek();
            if (at && !others->copy().empty()) say(agreed_line(at->text()));
            return;
        }
        runtime->blocking([weak, held, candidate] {
            auto d = weak.lock();
            const auto instance = held.lock();
            if (!d || !instance) return;
            const bool forwarded =
                d->door_here().reach.with([&](Reach& reach) { return reach.mapped == candidate; });
            say(disputed_line(candidate, forwarded));
            if (!forwarded) set_direct(*d, *instance, candidate, false);
        });
    });
}

}  // namespace tarnwick::daemon
