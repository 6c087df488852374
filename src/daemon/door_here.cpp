#include "daemon/door_here.hpp"
#include "daemon/lan_ip.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "daemon/asio.hpp"
#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/feed.hpp"
#include "daemon/instance_file.hpp"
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
    hooks.after_a_second = [](std::function<void()> work) {
        Runtime* runtime = Runtime::current();
        if (runtime == nullptr) return false;
        runtime->after(std::chrono::seconds(1), std::move(work));
        return true;
    };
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
        std::lock_guard lock(d.vault_lock());
        text = d.vault().get_str(k_cert_row);
    }
    if (!text) return std::nullopt;
    auto kept = door::KeptCert::from_json(*text);
    if (!kept) return std::nullopt;  // damaged: a new one is minted and kept
    return std::move(*kept);
}

void keep_cert(Daemon& d, const door::KeptCert& cert) {
    const std::string text = cert.to_json();
    std::lock_guard lock(d.vault_lock());
    if (d.vault().get_str(k_cert_row) == text) return;
    if (auto kept = d.vault().put(k_cert_row, as_bytes(text)); !kept)
        std::fprintf(stderr, "door: the certificate could not be kept: %s\n", kept.error().message.c_str());
}

std::optional<std::string> text_of(const sockaddr* addr) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = addr->sa_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    if (::inet_ntop(addr->sa_family, raw, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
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

Result<std::uint16_t> bring_door_up(Daemon& d, Runtime& runtime) {
    DoorHere& here = d.door_here();
    std::lock_guard slot(here.slot_mutex);
    if (here.door) return here.door->port();
    const std::optional<door::KeptCert> kept = kept_cert(d);
    const std::uint16_t port = door_port_for(d.dir(), env_text("TARNWICK1_DOOR_PORT"));
    const std::optional<std::string> lan = lan_ip();
    const std::optional<std::string> v6 = global_v6();
    const std::vector<std::string> names = door_names(lan, v6);
    auto blocking = [&runtime](std::function<void()> work) { runtime.door(std::move(work)); };
    auto door = door::Door::open(io_of(runtime), here.served, port, names, kept, blocking);
    if (!door && port != 0) {
        std::printf("door port %u is taken (%s); asking the OS for another\n", unsigned{port},
                    door.error().message.c_str());
        std::fflush(stdout);
        door = door::Door::open(io_of(runtime), here.served, 0, names, kept, blocking);
    }
    if (!door) return std::unexpected(door.error());
    (void)record_door(d.dir(), door->port());  // a hint for the next start; losing it loses nothing
    keep_cert(d, door->certificate().kept());
    here.direct->write(direct_addrs(door->port(), lan, v6));
    here.cert_hash->write(door->certificate().hash());
    door->serve();
    here.door = std::move(*door);
    return here.door->port();
}

std::optional<std::uint16_t> door_port(Daemon& d) {
    DoorHere& here = d.door_here();
    std::lock_guard slot(here.slot_mutex);
    if (!here.door) return std::nullopt;
    return here.door->port();
}

Result<std::uint16_t> endpoint(Daemon& d) {
    if (auto port = door_port(d)) return *port;
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) return fail(ErrorKind::unavailable, "there is no runtime to serve a door on");
    return bring_door_up(d, *runtime);
}

std::optional<hail::Executor> door_facts(Daemon& d, std::string device_pk, std::optional<std::string> envelope_base) {
    if (!door_port(d)) return std::nullopt;
    hail::Executor facts;
    facts.device_pk = std::move(device_pk);
    facts.direct_addrs = d.door_here().direct->read();
    facts.cert_hash = base64url_encode(d.door_here().cert_hash->read());
    facts.priority = 1;
    facts.envelope_base = std::move(envelope_base);
    return facts;
}

std::vector<std::string> direct_addrs(std::uint16_t port, const std::optional<std::string>& lan,
                                      const std::optional<std::string>& v6) {
    const std::string at = ":" + std::to_string(port);
    std::vector<std::string> out{"127.0.0.1" + at};
    if (lan) out.push_back(*lan + at);
    if (v6) out.push_back("[" + *v6 + "]" + at);
    return out;
}

std::optional<std::string> door_address(Daemon& d) {
    DoorHere& here = d.door_here();
    std::optional<door::DoorCert> cert;  // keeps the socket open while it is asked
    {
        std::lock_guard slot(here.slot_mutex);
        if (!here.door) return std::nullopt;
        cert = here.door->certificate();
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(cert->socket(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return std::nullopt;
    const auto* at = reinterpret_cast<const sockaddr*>(&bound);
    auto ip = text_of(at);
    if (!ip) return std::nullopt;
    if (at->sa_family == AF_INET)
        return *ip + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(at)->sin_port));
    return "[" + *ip + "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(at)->sin6_port));
}

std::shared_ptr<door::Nonces> nonces_for(Daemon& d, std::string_view address) {
    return d.door_here().nonces.with([&](auto& map) {
        auto it = map.find(address);
        if (it == map.end()) it = map.emplace(std::string(address), std::make_shared<door::Nonces>(d.env())).first;
        return it->second;
    });
}

void withdraw_door(Daemon& d) {
    DoorHere& here = d.door_here();
    std::optional<door::Door> door;
    {
        std::lock_guard slot(here.slot_mutex);
        door.swap(here.door);
    }
    if (door) door->close();
}

void serve_live(Daemon& d, std::shared_ptr<door::LiveSpace> live) {
    DoorHere& here = d.door_here();
    const std::string address = live->address;
    here.live.with([&](DoorHere::LiveMap& map) { map[address] = live; });
    std::lock_guard lock(here.served->mutex);
    here.served->spaces[address] = std::move(live);
}

std::shared_ptr<door::LiveSpace> unserve_live(Daemon& d, std::string_view address) {
    DoorHere& here = d.door_here();
    std::shared_ptr<door::LiveSpace> was = here.live.with([&](DoorHere::LiveMap& map) {
        std::shared_ptr<door::LiveSpace> found;
        if (auto it = map.find(address); it != map.end()) {
            found = std::move(it->second);
            map.erase(it);
        }
        return found;
    });
    std::lock_guard lock(here.served->mutex);
    if (auto it = here.served->spaces.find(address); it != here.served->spaces.end()) here.served->spaces.erase(it);
    return was;
}

std::weak_ptr<door::DaemonLink> daemon_link(Daemon& d) { return d.door_here().link; }

std::optional<std::string> global_v6() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (const ifaddrs* at = list; at != nullptr && !found; at = at->ifa_next) {
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET6) continue;
        const auto& bytes = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr)->sin6_addr.s6_addr;
        // Global unicast is 2000::/3; loopback, link-local and unique-local are not.
        if ((bytes[0] & 0xE0) == 0x20) found = text_of(at->ifa_addr);
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace tarnwick::daemon
