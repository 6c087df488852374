#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cstdio>

#include "net/reflect_parts.hpp"
#include "util/random.hpp"

namespace tarnwick::net::reflect {

namespace {

constexpr auto link_tuple = asio::as_tuple(asio::use_awaitable);

std::string not_answered_line(const std::string& host) {
    return "reflector " + host + " has not answered for a minute; this device is reached directly only until it does";
}

std::string answers_again_line(const std::string& host) { return "reflector " + host + " answers again"; }

// Cancels the pending receive of the link socket when a try's time is up.
// A try's expiry that comes after its try ended is passed over.
auto cancel_on_expiry(std::shared_ptr<Up> up, std::shared_ptr<int> current, int attempt) {
    return [up = std::move(up), current = std::move(current), attempt](boost::system::error_code ec) {
        if (!ec && *current == attempt) up->socket.cancel();
    };
}

Address shim_target_of(Address door) {
    if (door.is_unspecified()) {
        if (door.v6) {
            door.ip = {};
            door.ip[15] = 1;
        } else {
            door = Address::v4(127, 0, 0, 1, door.port);
        }
    }
    return door;
}

Error socket_error(const boost::system::error_code& ec) { return Error{ErrorKind::io, ec.message()}; }

struct Allocation {
    std::uint16_t relay_port = 0;
    std::optional<Address> seen;
    std::optional<Budget> budget;
};

// The registration's tries. A datagram from the reflector that is not an
// allocation ends its try; datagrams from anyone else are passed over.
asio::awaitable<Result<Allocation>> register_up(std::shared_ptr<Up> up, Timing timing,
                                                std::shared_ptr<std::atomic<bool>> cancelled) {
    std::vector<std::uint8_t> buffer(k_datagram_max);
    const Bytes hello = register_frame();
    asio::steady_timer timer(up->strand);
    auto current = std::make_shared<int>(-1);
    for (int attempt = 0; attempt < timing.register_tries; ++attempt) {
        if (cancelled && cancelled->load()) break;
        auto [send_ec, sent] = co_await up->socket.async_send_to(asio::buffer(hello), up->addr, link_tuple);
        (void)sent;
        if (send_ec) co_return std::unexpected(socket_error(send_ec));
        *current = attempt;
        timer.expires_after(timing.register_wait);
        auto on_expiry = cancel_on_expiry(up, current, attempt);
        timer.async_wait(on_expiry);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await up->socket.async_receive_from(asio::buffer(buffer), from, link_tuple);
            if (ec) break;
            if (!up->from_reflector(from)) continue;
            const ByteView got(buffer.data(), n);
            const Decoded d = decode(got);
            if (d.control && d.control->kind == Kind::allocated) {
                timer.cancel();
                co_return Allocation{d.control->relay_port, d.control->seen, d.control->budget};
            }
            break;
        }
        *current = -1;
        timer.cancel();
    }
    co_return std::unexpected(Error{ErrorKind::unavailable, "reflector " + up->reflector.text() + " did not allocate"});
}

asio::awaitable<void> attaching(asio::io_context& io, std::string host, Address reflector, Address door,
                                DoorSocket from, Timing timing, std::shared_ptr<std::atomic<bool>> cancelled,
                                std::function<void(Result<Reflected>)> done) {
    LinkStrand strand = asio::make_strand(io);
    udp::socket socket(strand);
    boost::system::error_code ec;
    const auto any = reflector.v6 ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
    socket.open(any.protocol(), ec);
    if (!ec) socket.bind(any, ec);
    if (ec) {
        done(std::unexpected(socket_error(ec)));
        co_return;
    }
    auto up = std::make_shared<Up>(strand, std::move(socket), reflector);
    auto allocated = co_await register_up(up, timing, cancelled);
    if (!allocated) {
        done(std::unexpected(allocated.error()));
        co_return;
    }
    auto link = std::make_shared<Link>(strand, std::move(timing), std::move(host), up, shim_target_of(door));
    link->relay_port = allocated->relay_port;
    link->seen->set(allocated->seen);
    link->budget.set(allocated->budget);
    link->relay.emplace(url_for(link->host, allocated->relay_port));
    link->seen_changes.emplace(allocated->seen);
    link->relay_rx = link->relay->subscribe();
    link->seen_changes_rx = link->seen_changes->subscribe();
    // Before the prober starts, so that its first round probes from it.
    link->punch.with([&](Link::Punch& p) {
        p.socket = from.fd;
        p.keep = std::move(from.keep);
    });
    asio::co_spawn(strand, keep_alive(link), asio::detached);
    asio::co_spawn(strand, prober(link), asio::detached);
    asio::co_spawn(strand, receiver(link), asio::detached);
    asio::co_spawn(strand, sweeper(link), asio::detached);
    Reflected handle(link);
    done(std::move(handle));
}

void settle_wait(std::shared_ptr<Dispute> d, std::shared_ptr<std::function<void(bool)>> done) {
    if (d->settled.peek()) {
        (*done)(d->disputed());
        return;
    }
    d->settled.next([d, done](bool open) {
        d->settled.mark_seen();
        if (!open) {
            (*done)(d->disputed());
            return;
        }
        settle_wait(d, done);
    });
}

asio::awaitable<void> punch_later(std::shared_ptr<Link> link, Address peer, std::chrono::milliseconds delay) {
    asio::steady_timer timer(link->strand);
    timer.expires_after(delay);
    co_await timer.async_wait(link_tuple);
    if (link->stopped) co_return;
    const Bytes bytes = punch();
    link->punch_send(bytes, peer);
}

}  // namespace

udp::endpoint endpoint_of(const Address& a) {
    if (!a.v6) {
        asio::ip::address_v4::bytes_type b{};
        std::copy_n(a.ip.begin(), 4, b.begin());
        return {asio::ip::address_v4(b), a.port};
    }
    asio::ip::address_v6::bytes_type b{};
    std::copy_n(a.ip.begin(), 16, b.begin());
    return {asio::ip::address_v6(b, a.scope), a.port};
}

Address address_of(const udp::endpoint& e) {
    Address out;
    out.port = e.port();
    if (e.address().is_v4()) {
        const auto b = e.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.ip.begin());
        return out;
    }
    out.v6 = true;
    const auto v6 = e.address().to_v6();
    const auto b = v6.to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
    out.scope = v6.scope_id();
    return out;
}

std::int64_t now_of(const Timing& timing) {
    if (timing.now) return timing.now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void say_of(const Timing& timing, const std::string& line) {
    if (timing.say) {
        timing.say(line);
        return;
    }
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

bool Up::from_reflector(const udp::endpoint& from) const {
    const Address a = address_of(from).unmapped();
    const Address r = reflector.unmapped();
    return a.same_ip(r) && a.port == r.port;
}

Link::Link(LinkStrand s, Timing t, std::string h, std::shared_ptr<Up> u, Address target)
    : strand(std::move(s)), timing(std::move(t)), host(std::move(h)), up(std::move(u)), shim_target(target),
      keep_timer(strand), gap_timer(strand), probe_timer(strand), sweep_timer(strand) {
    wakes.emplace();
    bumps.emplace(0);
    door_seen.emplace();
    live.emplace();
    wakes_rx = wakes->subscribe();
    bumps_rx = bumps->subscribe();
    door_seen_rx = door_seen->subscribe();
    live_rx = live->subscribe();
    last_heard = now_of(timing);
}

void Link::punch_send(ByteView bytes, const Address& target) {
    auto [fd, keep] = punch.with([](Punch& p) { return std::pair(p.socket, p.keep); });
    if (fd < 0) return;
    Address to = target;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 && local.ss_family == AF_INET6 &&
        !to.v6) {
        Address mapped;
        mapped.v6 = true;
        mapped.ip[10] = 0xff;
        mapped.ip[11] = 0xff;
        std::copy_n(to.ip.begin(), 4, mapped.ip.begin() + 12);
        mapped.port = to.port;
        to = mapped;
    }
    sockaddr_storage out{};
    const auto len = to.to_sockaddr(out);
    (void)::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&out), len);
}

void Link::take(ByteView datagram) {
    const Decoded d = decode(datagram);
    if (d.relayed) {
        relay_in(d.relayed->flow, d.relayed->payload);
        return;
    }
    if (!d.control) return;
    const Control& c = *d.control;
    switch (c.kind) {
    case Kind::allocated: {
        last_heard = now_of(timing);
        relay_port = c.relay_port;
        relay->send_if_different(url_for(host, c.relay_port));
        if (c.seen) {
            const auto before = seen->with([&](std::optional<Address>& s) {
                auto old = s;
                s = c.seen;
                return old;
            });
            if (before && !before->same_ip(*c.seen)) {
                others->set({});
                seen_changes->send(c.seen);
            }
        }
        if (c.budget) budget.set(c.budget);
        break;
    }
    case Kind::wake:
        wakes->send(c.wake);
        break;
    case Kind::live_answer:
        live->send(c.text);
        break;
    case Kind::bump:
        bumps->modify([](std::uint64_t& n) { ++n; });
        break;
    case Kind::door_seen: {
        const auto txid = punch.with([](Punch& p) { return p.txid; });
        if (!txid || *txid != c.txid || !c.address) break;
        door_seen->send_if_different(c.address);
        break;
    }
    case Kind::flow_opened: {
        if (!c.address) break;
        punch.with([&](Punch& p) { p.peers[c.flow] = *c.address; });
        for (const auto delay : timing.punch_delays)
            asio::co_spawn(strand, punch_later(shared_from_this(), *c.address, delay), asio::detached);
        break;
    }
    default:
        break;
    }
}

void Link::stop() {
    if (stopped) return;
    stopped = true;
    keep_timer.cancel();
    gap_timer.cancel();
    probe_timer.cancel();
    sweep_timer.cancel();
    boost::system::error_code ignored;
    up->socket.close(ignored);
    FlowTable all = flows.take();
    for (auto& [id, flow] : all) {
        if (flow.abort) flow.abort();
        if (flow.port != 0) shims().with([&](std::set<std::uint16_t>& s) { s.erase(flow.port); });
    }
    wakes.reset();
    relay.reset();
    seen_changes.reset();
    bumps.reset();
    door_seen.reset();
    live.reset();
}

asio::awaitable<void> keep_alive(std::shared_ptr<Link> link) {
    bool answering = true;
    const Bytes hello = register_frame();
    for (;;) {
        if (!link->kicked) {
            link->keep_timer.expires_after(link->timing.keep_alive);
            co_await link->keep_timer.async_wait(link_tuple);
        }
        if (link->stopped) co_return;
        const int sends = link->kicked ? 3 : 1;
        link->kicked = false;
        for (int i = 0; i < sends; ++i) {
            if (i > 0) {
                link->gap_timer.expires_after(link->timing.kick_gap);
                co_await link->gap_timer.async_wait(link_tuple);
                if (link->stopped) co_return;
            }
            co_await link->up->socket.async_send_to(asio::buffer(hello), link->up->addr, link_tuple);
            if (link->stopped) co_return;
        }
        const auto since = now_of(link->timing) - link->last_heard.load();
        const bool silent =
            since > std::chrono::duration_cast<std::chrono::nanoseconds>(link->timing.silent_after).count();
        if (answering && silent) {
            const std::string line = not_answered_line(link->host);
            say_of(link->timing, line);
        } else if (!answering && !silent) {
            const std::string line = answers_again_line(link->host);
            say_of(link->timing, line);
        }
        answering = !silent;
    }
}

asio::awaitable<void> prober(std::shared_ptr<Link> link) {
    for (;;) {
        if (link->stopped) co_return;
        bool has_socket = link->punch.with([](Link::Punch& p) { return p.socket >= 0; });
        if (!has_socket) {
            link->probe_timer.expires_after(link->timing.probe_socket_wait);
            co_await link->probe_timer.async_wait(link_tuple);
            if (link->stopped) co_return;
            has_socket = link->punch.with([](Link::Punch& p) { return p.socket >= 0; });
        }
        if (has_socket) {
            std::array<std::uint8_t, 12> txid{};
            random_fill(txid);
            link->punch.with([&](Link::Punch& p) { p.txid = txid; });
            Address to = link->up->reflector;
            to.port = link->relay_port.load();
            const Bytes bytes = probe(txid);
            link->punch_send(bytes, to);
            const auto ids = link->flows.with([](FlowTable& f) {
                std::set<std::uint32_t> out;
                for (const auto& [id, flow] : f) out.insert(id);
                return out;
            });
            const auto peers = link->punch.with([&](Link::Punch& p) {
                std::erase_if(p.peers, [&](const auto& entry) { return !ids.contains(entry.first); });
                return p.peers;
            });
            const Bytes hole = punch();
            for (const auto& [id, peer] : peers) link->punch_send(hole, peer);
        }
        link->probe_timer.expires_after(link->timing.probe_every);
        co_await link->probe_timer.async_wait(link_tuple);
    }
}

asio::awaitable<void> receiver(std::shared_ptr<Link> link) {
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await link->up->socket.async_receive_from(asio::buffer(link->buffer), from, link_tuple);
        if (link->stopped) co_return;
        if (ec) continue;
        if (!link->up->from_reflector(from)) continue;
        link->take(ByteView(link->buffer.data(), n));
    }
}

Reflected::Reflected(std::shared_ptr<Link> link) : link_(std::move(link)) {
    WatchSender<bool> settled(true);
    settled_ = settled.subscribe();
}

Reflected::~Reflected() { end(); }

Reflected& Reflected::operator=(Reflected&& other) {
    if (this != &other) {
        end();
        link_ = std::move(other.link_);
        settled_ = std::move(other.settled_);
    }
    return *this;
}

void Reflected::end() {
    if (!link_) return;
    auto link = std::move(link_);
    asio::post(link->strand, [link] { link->stop(); });
}

const std::string& Reflected::host() const { return link_->host; }
const Address& Reflected::addr() const { return link_->up->reflector; }
WatchReceiver<std::optional<Wake>> Reflected::wakes() const { return link_->wakes_rx; }
WatchReceiver<std::string> Reflected::relay() const { return link_->relay_rx; }
WatchReceiver<std::optional<Address>> Reflected::seen_changes() const { return link_->seen_changes_rx; }
WatchReceiver<std::uint64_t> Reflected::bumps() const { return link_->bumps_rx; }
WatchReceiver<std::optional<Address>> Reflected::door_seen() const { return link_->door_seen_rx; }
WatchReceiver<std::optional<std::string>> Reflected::live() const { return link_->live_rx; }
std::optional<Address> Reflected::seen_as() const { return link_->seen->copy(); }
std::string Reflected::relay_url() const { return link_->relay_rx.peek(); }
std::optional<Budget> Reflected::budget() const { return link_->budget.copy(); }
std::vector<Address> Reflected::others() const { return link_->others->copy(); }
Dispute Reflected::dispute() const { return Dispute{link_->door_seen_rx, link_->others, settled_}; }
bool Reflected::seen_disputed() const { return dispute().disputed(); }
void Reflected::disputed_later(std::function<void(bool)> done) const { dispute().later(std::move(done)); }
void Reflected::resettle(WatchReceiver<bool> settled) { settled_ = std::move(settled); }

void Reflected::punch_from(int socket, std::shared_ptr<const void> keep) {
    link_->punch.with([&](Link::Punch& p) {
        p.socket = socket;
        p.keep = std::move(keep);
    });
    // A prober that found no socket sleeps until its next round: wake it,
    // so that the first probe leaves as soon as there is a socket to send from.
    auto link = link_;
    asio::post(link->strand, [link] { link->probe_timer.cancel(); });
}

void Reflected::kick() const {
    auto link = link_;
    asio::post(link->strand, [link] {
        link->kicked = true;
        link->keep_timer.cancel();
    });
}

LiveWire Reflected::live_wire() const {
    return LiveWire(std::make_shared<LiveWire::Parts>(LiveWire::Parts{link_->up, link_->live_rx}));
}

bool Dispute::disputed() const {
    const auto seen = door_seen.peek();
    if (!seen) return false;
    const Address mine = seen->unmapped();
    const auto theirs = others->copy();
    for (const auto& other : theirs) {
        const Address at = other.unmapped();
        if (at.v6 != mine.v6) continue;
        if (!at.same_ip(mine) || at.port != mine.port) return true;
    }
    return false;
}

void Dispute::later(std::function<void(bool)> done) const {
    settle_wait(std::make_shared<Dispute>(*this), std::make_shared<std::function<void(bool)>>(std::move(done)));
}

namespace {

struct Asking {
    std::function<void(std::optional<std::string>)> done;
    WatchReceiver<std::optional<std::string>> live;
    std::uint8_t n = 0;
    bool finished = false;
    std::mutex mutex;
    std::unique_ptr<asio::steady_timer> timer;

    bool finish(std::optional<std::string> answer) {
        std::function<void(std::optional<std::string>)> then;
        {
            std::lock_guard lock(mutex);
            if (finished) return false;
            finished = true;
            then = std::move(done);
        }
        then(std::move(answer));
        return true;
    }
};

void watch_answers(std::shared_ptr<Asking> asking) {
    asking->live.next([asking](bool open) {
        if (!open) {
            if (asking->finish(std::nullopt) && asking->timer) asking->timer->cancel();
            return;
        }
        auto value = asking->live.take();
        const bool matches = (asking->n == 1 && value) || (asking->n == 0 && !value);
        if (matches) {
            asio::post(asking->timer->get_executor(), [asking, value] {
                if (asking->finish(value)) asking->timer->cancel();
            });
            return;
        }
        {
            std::lock_guard lock(asking->mutex);
            if (asking->finished) return;
        }
        watch_answers(asking);
    });
}

}  // namespace

void LiveWire::ask(std::uint8_t n, std::function<void(std::optional<std::string>)> done) const {
    auto parts = parts_;
    auto asking = std::make_shared<Asking>();
    asking->done = std::move(done);
    asking->live = parts->live;
    asking->live.mark_seen();
    asking->n = n;
    asking->timer = std::make_unique<asio::steady_timer>(parts->up->strand);
    asio::post(parts->up->strand, [parts, asking, n] {
        auto question = std::make_shared<Bytes>(live_question(n));
        parts->up->socket.async_send_to(asio::buffer(*question), parts->up->addr,
                                        [question](boost::system::error_code, std::size_t) {});
        asking->timer->expires_after(std::chrono::seconds(2 * n + 1));
        asking->timer->async_wait([asking](boost::system::error_code ec) {
            if (!ec) asking->finish(std::nullopt);
        });
        watch_answers(asking);
    });
}

void attach(asio::io_context& io, std::string host, Address reflector, Address door, Timing timing,
            std::function<void(Result<Reflected>)> done) {
    asio::co_spawn(
        io, attaching(io, std::move(host), reflector, door, DoorSocket{}, std::move(timing), nullptr, std::move(done)),
        asio::detached);
}

void attach_cancellable(asio::io_context& io, std::string host, Address reflector, Address door, DoorSocket from,
                        Timing timing, std::shared_ptr<std::atomic<bool>> cancelled,
                        std::function<void(Result<Reflected>)> done) {
    asio::co_spawn(io,
                   attaching(io, std::move(host), reflector, door, std::move(from), std::move(timing),
                             std::move(cancelled), std::move(done)),
                   asio::detached);
}

}  // namespace tarnwick::net::reflect
