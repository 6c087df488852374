/*
 * Opens this device's network door, keeps the one running instance in a slot, and answers
 * questions about it. `bring_up` binds the socket, attaches a reflector if it can, starts serving,
 * fills the shared address and hash cells, and starts the background tasks before it stores the
 * instance. Lookups go through `running_door`, while `endpoint` also starts a door when there is
 * none; `withdraw_door` empties the slot and shuts the instance down. The served spaces are kept
 * apart from the instance, in two maps that `serve_live` and `unserve_live` change together.
 */
#include "daemon/door_here.hpp"
#include "daemon/reach/reach.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "daemon/asio.hpp"
#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/feed.hpp"
#include "daemon/instance_file.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "util/log.hpp"
#include "door/live_space.hpp"
#include "door/visitors.hpp"
#include "util/bytes.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {

std::unique_ptr<door::DaemonLink> make_link(Daemon& d);  // door_link.cpp

namespace {

constexpr std::string_view k_cert_row = "door_cert";

door::VisitorsHooks visit_hooks(Daemon& d) {
    door::VisitorsHooks hooks;
    // Off a runtime there is nothing to set a timer on, so false tells the registry that the work
    // was dropped and will not run.
    hooks.after_a_second = [](std::function<void()> work) {
        Runtime* runtime = Runtime::current();
        if (runtime == nullptr) return false;
        runtime->after(std::chrono::seconds(1), std::move(work));
        return true;
    };
    // The hooks hold the daemon weakly: the registry belongs to the daemon's own door state, so a
    // strong pointer would form a cycle. A call after the daemon is gone does nothing.
    hooks.changed = [weak = d.me()] {
        if (auto daemon = weak.lock()) changed(*daemon, "visitors");
    };
    // The last visit of a person and signer ended: their presence goes
    // from the space, if it is still served.
    hooks.left = [weak = d.me()](const std::string& address, const std::string& person, const std::string& signer) {
        auto daemon = weak.lock();
        if (!daemon) return;
        if (auto live = door::space_at(*daemon->door_here().served, address)) live->access->here.leave(person, signer);
    };
    return hooks;
}

std::optional<door::KeptCert> kept_cert(Daemon& d) {
    std::optional<std::string> text;
    {
        // The vault lock covers only the read; the parsing below works on the text already taken
        // out.
        std::lock_guard lock(d.vault_lock());
        text = d.vault().get_str(k_cert_row);
    }
    if (!text) return std::nullopt;
    auto kept = door::KeptCert::from_json(*text);
    if (!kept) return std::nullopt;  // damaged: a new one is minted and kept
    return std::move(*kept);
}

// Any family other than IPv4 is pointed at as IPv6, but `inet_ntop` still gets the real family and
// fails on one it does not know, which gives none.
std::optional<std::string> text_of(const sockaddr* addr) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = addr->sa_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    if (::inet_ntop(addr->sa_family, raw, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

// The socket address the door's endpoint is bound to ("[::]:4700").
std::optional<std::string> bound_address(const door::DoorCert& cert) {
    // `sockaddr_storage` has room for either family; which one was filled in is known only after
    // the call, from `sa_family`.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(cert.socket(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return std::nullopt;
    const auto* at = reinterpret_cast<const sockaddr*>(&bound);
    auto ip = text_of(at);
    if (!ip) return std::nullopt;
    if (at->sa_family == AF_INET)
        return *ip + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(at)->sin_port));
    // The brackets keep the port's colon apart from those in the IPv6 address. Ports are stored in
    // network byte order: without `ntohs`, 4700 would read as 23570 on a little-endian machine.
    return "[" + *ip + "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(at)->sin6_port));
}

}  // namespace

std::unique_ptr<DoorHere> make_door_here(Daemon& d) {
    auto here = std::make_unique<DoorHere>();
    here->visitors = std::make_shared<door::Visitors>(visit_hooks(d), d.env());
    here->link = make_link(d);
    return here;
}

std::vector<std::string> door_names(const std::optional<std::string>& lan, const std::optional<std::string>& v6) {
    std::vector<std::string> names{"localhost", "127.0.0.1"};
    if (lan) names.push_back(*lan);
    if (v6) names.push_back(*v6);
    return names;
}

// The result is a snapshot of the shared cells; a later change of address or certificate does not
// reach an executor already handed out.
hail::Executor Instance::facts(std::string device_pk, std::string envelope_base) const {
    hail::Executor facts;
    facts.device_pk = std::move(device_pk);
    facts.direct_addrs = direct->read();
    facts.relay_url = relay_url();
    // The hash changes only at a turnover, while the door rows ask for its
    // text once per live space.
    thread_local std::optional<std::pair<std::array<std::uint8_t, 32>, std::string>> text;
    const auto hash = cert_hash->read();
    // The cached text is keyed by the hash itself, so a changed certificate is encoded anew on the
    // next call. Being per thread, the cache needs no lock.
    if (!text || text->first != hash) text.emplace(hash, base64url_encode(hash));
    facts.cert_hash = text->second;
    facts.envelope_base = std::move(envelope_base);
    facts.priority = 1;
    return facts;
}

void Instance::add_task(std::function<void()> stop) {
    tasks_.with([&](auto& tasks) { tasks.push_back(std::move(stop)); });
}

void Instance::stop_tasks() {
    // The list is emptied under its lock but the stops run outside it, so a stop may call
    // `add_task` without deadlock. A second call finds only what was added since.
    auto tasks = tasks_.with([](auto& held) { return std::exchange(held, {}); });
    for (auto& stop : tasks) stop();
}

namespace {

// An opened door that is not serving yet; `bring_up` may still add to `direct` before it moves the
// parts on.
struct Bound {
    std::string addr;
    door::Door door;
    std::vector<std::string> direct;
};

// Opens the door on the port, once more on one of the system's choice when
// that one is taken, and lists its direct ways.
Result<Bound> bind_door(Daemon& d, Runtime& runtime, std::uint16_t port, const std::optional<door::KeptCert>& kept) {
    const std::optional<std::string> lan = lan_ip();
    const std::optional<std::string> v6 = global_v6();
    const std::vector<std::string> names = door_names(lan, v6);
    // The runtime is captured by reference, so it must outlive whatever keeps this callback.
    auto blocking = [&runtime](std::function<void()> work) { runtime.door(std::move(work)); };
    auto door = door::Door::open(io_of(runtime), d.door_here().served, port, names, kept, blocking);
    // Port 0 already leaves the choice to the system, so a failure there is not tried again and
    // its error is returned.
    if (!door && port != 0) {
        std::printf("door port %u is taken (%s); asking the OS for another\n", unsigned{port},
                    door.error().message.c_str());
        std::fflush(stdout);
        door = door::Door::open(io_of(runtime), d.door_here().served, 0, names, kept, blocking);
    }
    if (!door) return std::unexpected(door.error());
    // The address is read back from the socket because the real port is not known beforehand when
    // 0 was asked for.
    auto addr = bound_address(door->certificate());
    if (!addr) return fail(ErrorKind::io, "the door's bound address cannot be read");
    std::vector<std::string> direct = direct_addrs(door->port(), lan, v6);
    return Bound{std::move(*addr), std::move(*door), std::move(direct)};
}

}  // namespace

Result<std::shared_ptr<Instance>> bring_up(Daemon& d, Runtime& runtime) {
    DoorHere& here = d.door_here();
    // Held to the end of the function, so `running_door` and its callers wait until the bring-up
    // is over. The mutex is not recursive: nothing called below may take the slot on this thread.
    std::lock_guard slot(here.slot_mutex);
    if (here.instance) return here.instance;
    const std::optional<door::KeptCert> kept = kept_cert(d);
    const std::uint16_t asked = door_port_for(d.dir(), env_text("TARNWICK1_DOOR_PORT"));
    Bound bound = TRY(bind_door(d, runtime, asked, kept));
    const std::uint16_t port = bound.door.port();
    (void)record_door(d.dir(), port);  // a hint for the next start; losing it loses nothing
    keep_certificate(d, bound.door.certificate());
    ReflectorLink link;
    // The reflector is optional: with none configured, an address that does not parse, or a failed
    // attach, `link` stays null and the door comes up all the same.
    if (!d.reflectors().empty()) {
        if (const auto door_at = net::reflect::Address::parse(bound.addr)) {
            auto attached = reflect(d, runtime, *door_at, door_socket_of(bound.door.certificate()), d.reflectors());
            if (attached) {
                link = std::make_shared<net::reflect::Reflected>(std::move(*attached));
            } else {
                std::fprintf(stderr, "%s; this instance is reachable directly only\n", attached.error().message.c_str());
                std::fflush(stderr);
            }
        }
    }
    std::optional<std::string> seen;
    if (link) {
        follow_moves(d, runtime, link);
        follow_wakes(d, runtime, link);
        follow_seen(d, runtime, link, bound.door.certificate());
        follow_public(d, runtime, link);
        if (const auto at = link->seen_as()) seen = at->text();
    }
    const auto candidate = seen_candidate(seen, port, bound.direct);
    // The candidate has to join the list before `direct` is written to the shared cell below, or
    // the published ways would lack it.
    if (candidate) bound.direct.push_back(*candidate);
    here.reach.with([&](Reach& reach) {
        // With port 4700 this is ":4700", added to the bare LAN address and to the bracketed IPv6
        // one.
        const std::string at = ":" + std::to_string(port);
        const auto lan = lan_ip();
        const auto v6 = global_v6();
        reach.lan = lan ? std::optional(*lan + at) : std::nullopt;
        reach.v6 = v6 ? std::optional("[" + *v6 + "]" + at) : std::nullopt;
        reach.seen = seen;
        // Resets what an earlier bring-up left here; it changes to "asking" below only if the
        // router is really to be asked.
        reach.router = "not asked";
    });
    // Only a private IPv4 LAN sits behind a router that could forward.
    const std::optional<std::string> lan = lan_ip();
    const bool ask_router = portmap_enabled() && lan && in_private_range(*lan);
    if (ask_router) here.reach.with([](Reach& reach) { reach.router = "asking"; });
    // Serving starts before the cells are written, so whoever reads the new ways and hash finds a
    // door that already answers.
    bound.door.serve();
    here.direct->write(std::move(bound.direct));
    // The cells belong to `DoorHere` and outlast an instance, so a later bring-up updates the same
    // ones. The hash must be read before the door is moved into the instance.
    here.cert_hash->write(bound.door.certificate().hash());
    auto instance = std::make_shared<Instance>(std::move(bound.addr), std::move(bound.door), here.direct,
                                               here.cert_hash);
    // Set before the tasks below get the instance, so that `relay_url` and `dispute` already see
    // the link.
    instance->link.set(link);
    if (candidate && link) withdraw_if_disputed(d, runtime, instance, *candidate);
    keep_device_record(d, runtime, instance);
    keep_network(d, runtime, instance);
    turn_certificate_over(d, runtime, instance);
    if (ask_router) ask_the_router(d, runtime, instance);
    here.instance = instance;
    return instance;
}

Result<std::uint16_t> bring_door_up(Daemon& d, Runtime& runtime) {
    const auto instance = TRY(bring_up(d, runtime));
    return instance->port();
}

// The pointer returned keeps the instance alive after the slot is released, but `withdraw_door`
// may close its door in the meantime.
std::shared_ptr<Instance> running_door(Daemon& d) {
    DoorHere& here = d.door_here();
    std::lock_guard slot(here.slot_mutex);
    return here.instance;
}

std::optional<std::uint16_t> door_port(Daemon& d) {
    const auto instance = running_door(d);
    if (!instance) return std::nullopt;
    return instance->port();
}

Result<std::shared_ptr<Instance>> endpoint(Daemon& d) {
    // The slot is free between this look and `bring_up`, so two callers may both find no door;
    // `bring_up` checks again under the lock and gives the second one the first one's instance.
    if (auto instance = running_door(d)) return instance;
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) return fail(ErrorKind::unavailable, "there is no runtime to serve a door on");
    return bring_up(d, *runtime);
}

std::optional<hail::Executor> door_facts(Daemon& d, std::string device_pk, std::string envelope_base) {
    const auto instance = running_door(d);
    if (!instance) return std::nullopt;
    return instance->facts(std::move(device_pk), std::move(envelope_base));
}

std::optional<DoorFacts> door_facts_here(Daemon& d, std::string_view address, bool own) {
    if (own) {
        LiveDoors& live = d.live_doors();
        // Held while the facts are built from the spec, so the entry cannot be removed halfway
        // through the reading.
        std::lock_guard lock(live.mutex);
        const auto it = live.doors.find(address);
        if (it == live.doors.end()) return std::nullopt;
        return DoorFacts::of_spec(*it->second.spec);
    }
    const auto instance = endpoint(d);
    if (!instance) {
        diag(address, "no door to publish from: " + instance.error().message);
        return std::nullopt;
    }
    DoorFacts facts;
    facts.hours = hours_or_default("");
    facts.direct_addrs = (*instance)->direct->read();
    facts.relay_url = (*instance)->relay_url();
    facts.envelope_base = d.public_base();
    facts.cert_hash = (*instance)->cert_hash->read();
    return facts;
}

std::optional<std::string> door_address(Daemon& d) {
    const auto instance = running_door(d);
    if (!instance) return std::nullopt;
    return instance->addr;
}

std::shared_ptr<door::Nonces> nonces_for(Daemon& d, std::string_view address) {
    return d.door_here().nonces.with([&](auto& map) {
        auto it = map.find(address);
        // Looking up and adding happen under one lock, so two first callers for an address share
        // one `Nonces`, and a nonce spent through one is spent for both.
        if (it == map.end()) it = map.emplace(std::string(address), std::make_shared<door::Nonces>(d.env())).first;
        return it->second;
    });
}

void withdraw_door(Daemon& d) {
    DoorHere& here = d.door_here();
    std::shared_ptr<Instance> instance;
    {
        std::lock_guard slot(here.slot_mutex);
        // Swapping under the lock lets only one caller get the instance. Stopping and closing then
        // run with the slot free, so a task that asks for `running_door` meanwhile gets null and
        // is not blocked.
        instance.swap(here.instance);
    }
    if (!instance) return;
    // The tasks stop first, so they are told to end before the door they work on is closed.
    instance->stop_tasks();
    instance->door.close();
}

void serve_live(Daemon& d, std::shared_ptr<door::LiveSpace> live) {
    DoorHere& here = d.door_here();
    const std::string address = live->address;
    // This lock is released before the served map's mutex is taken; as the two are never nested
    // here, their order cannot cause a deadlock. For a moment the daemon knows the space while the
    // door does not yet find it.
    here.live.with([&](DoorHere::LiveMap& map) { map[address] = live; });
    std::lock_guard lock(here.served->mutex);
    here.served->spaces[address] = std::move(live);
}

// The watch and the kept log are ended first, while the space is still in both maps. Both calls
// are made even for an address that is not served, and the answer is then null.
std::shared_ptr<door::LiveSpace> unserve_live(Daemon& d, std::string_view address) {
    unwatch_space(d, address);
    close_kept_log(d, address);
    DoorHere& here = d.door_here();
    std::shared_ptr<door::LiveSpace> was = here.live.with([&](DoorHere::LiveMap& map) {
        std::shared_ptr<door::LiveSpace> found;
        if (auto it = map.find(address); it != map.end()) {
            // Moved out before the erase, so the space lives on for the caller and is not
            // destroyed under the map's lock.
            found = std::move(it->second);
            map.erase(it);
        }
        return found;
    });
    std::lock_guard lock(here.served->mutex);
    if (auto it = here.served->spaces.find(address); it != here.served->spaces.end()) here.served->spaces.erase(it);
    return was;
}

// Callers must lock the pointer at each use and expect null once the door state is gone.
std::weak_ptr<door::DaemonLink> daemon_link(Daemon& d) { return d.door_here().link; }

}  // namespace tarnwick::daemon
