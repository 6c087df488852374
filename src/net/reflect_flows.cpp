// Relayed flows: each flow id the reflector relays gets a shim of its own,
// a loopback UDP socket connected to the door, so that the door sees the
// flow as a local peer at the shim's port and its answers go back under
// the flow's id.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/reflect_parts.hpp"

namespace tarnwick::net::reflect {

namespace {

constexpr auto flow_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> flow_back(std::shared_ptr<Link> link, std::uint32_t id, std::shared_ptr<udp::socket> shim,
                                std::shared_ptr<std::atomic<std::int64_t>> last) {
    std::vector<std::uint8_t> buffer(k_datagram_max);
    for (;;) {
        auto [ec, n] = co_await shim->async_receive(asio::buffer(buffer), flow_tuple);
        if (ec || link->stopped) co_return;
        last->store(now_of(link->timing));
        const Bytes out = frame(id, ByteView(buffer.data(), n));
        co_await link->up->socket.async_send_to(asio::buffer(out), link->up->addr, flow_tuple);
        if (link->stopped) co_return;
    }
}

// A shim for a new flow, or none: bound on the loopback of the door's
// family, connected to the door, with its port known (a shim whose port is
// not known would hide that its visitor came through the reflector).
std::shared_ptr<udp::socket> make_shim(Link& link, std::uint16_t& port) {
    boost::system::error_code ec;
    auto shim = std::make_shared<udp::socket>(link.strand);
    Address local = link.shim_target.v6 ? Address{} : Address::v4(127, 0, 0, 1, 0);
    if (link.shim_target.v6) {
        local.v6 = true;
        local.ip[15] = 1;
    }
    const auto bind_at = endpoint_of(local);
    shim->open(bind_at.protocol(), ec);
    if (!ec) shim->bind(bind_at, ec);
    if (!ec) shim->connect(endpoint_of(link.shim_target), ec);
    if (!ec) shim->non_blocking(true, ec);
    if (ec) return nullptr;
    const auto bound = shim->local_endpoint(ec);
    if (ec || bound.port() == 0) {
        shim->close(ec);
        return nullptr;
    }
    port = bound.port();
    return shim;
}

}  // namespace

void Link::relay_in(std::uint32_t id, ByteView payload) {
    std::shared_ptr<udp::socket> shim;
    const auto now = now_of(timing);
    flows.with([&](FlowTable& table) {
        if (auto it = table.find(id); it != table.end()) {
            it->second.last->store(now);
            shim = std::static_pointer_cast<udp::socket>(it->second.shim);
            return;
        }
        if (table.size() >= k_flows_max) return;
        std::uint16_t port = 0;
        shim = make_shim(*this, port);
        if (!shim) return;
        shims().with([&](std::set<std::uint16_t>& s) { s.insert(port); });
        auto last = std::make_shared<std::atomic<std::int64_t>>(now);
        std::weak_ptr<udp::socket> weak = shim;
        Flow flow{port, last, [weak] {
                      boost::system::error_code ignored;
                      if (auto s = weak.lock()) s->close(ignored);
                  },
                  shim};
        table.emplace(id, std::move(flow));
        asio::co_spawn(strand, flow_back(shared_from_this(), id, shim, last), asio::detached);
    });
    if (!shim) return;
    boost::system::error_code ec;
    shim->send(asio::buffer(payload.data(), payload.size()), 0, ec);
}

asio::awaitable<void> sweeper(std::shared_ptr<Link> link) {
    for (;;) {
        if (link->stopped) co_return;
        const auto now = now_of(link->timing);
        link->flows.with([&](FlowTable& table) { sweep_flows(table, now, link->timing.flow_idle); });
        link->sweep_timer.expires_after(link->timing.sweep_every);
        co_await link->sweep_timer.async_wait(flow_tuple);
    }
}

std::size_t sweep_flows(FlowTable& flows, std::int64_t now, std::chrono::seconds idle) {
    std::size_t removed = 0;
    for (auto it = flows.begin(); it != flows.end();) {
        const auto last = it->second.last ? it->second.last->load() : now;
        const auto idle_ns = now > last ? now - last : 0;
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(idle_ns));
        if (whole < idle) {
            ++it;
            continue;
        }
        if (it->second.abort) it->second.abort();
        if (const auto port = it->second.port; port != 0)
            shims().with([&](std::set<std::uint16_t>& s) { s.erase(port); });
        it = flows.erase(it);
        ++removed;
    }
    return removed;
}

Locked<std::set<std::uint16_t>>& shims() {
    static Locked<std::set<std::uint16_t>> all;
    return all;
}

bool relayed(const Address& peer) {
    if (!peer.is_loopback()) return false;
    return shims().with([&](const std::set<std::uint16_t>& s) { return s.contains(peer.port); });
}

}  // namespace tarnwick::net::reflect
