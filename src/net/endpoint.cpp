// The socket side: datagrams in by recvmmsg, routed by connection id to
// their connection; datagrams out in GSO batches; one timer per connection.

#include "net/endpoint.hpp"
#include "net/reflect.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <arpa/inet.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "util/random.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tarnwick::net {

namespace {

constexpr std::size_t k_cid_length = 18;
// Datagrams read per system call; each buffer takes a whole batch of
// segments that the kernel joined (UDP GRO).
constexpr std::size_t k_rx_batch = 16;
constexpr std::size_t k_rx_size = 65536;
// One batch of segments is one UDP send, whose payload the kernel bounds
// at 65,507 bytes (IPv4's 65,535 less its headers); a buffer of 64 KiB
// would let segments that divide it evenly fill a batch no socket takes.
constexpr std::size_t k_tx_size = 65'507;
// Rounds of sending for one connection before others get their turn.
constexpr int k_flush_rounds = 16;
// A wake-up this close is taken by going round the strand, not by a timer.
constexpr Tstamp k_spin = 200'000;
constexpr int k_max_spins = 64;

std::string cid_key(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

Tstamp steady_now() {
    return static_cast<Tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string ip_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        }
    }
    return text;
}

std::string address_text(const sockaddr_storage& address) {
    const std::string ip = ip_text(address);
    const std::uint16_t port = address.ss_family == AF_INET
                                   ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

ConnEntry::ConnEntry(const std::shared_ptr<Endpoint>& owner) : endpoint(owner), strand(owner->strand) {}

Endpoint::Endpoint(asio::io_context& io_, asio::ip::udp::socket socket_, bool server_)
    : io(io_), strand(asio::make_strand(io_)), socket(std::move(socket_)), server(server_),
      rx(k_rx_batch * k_rx_size), tx(k_tx_size) {
    socket.non_blocking(true);
    // Received segments joined by the kernel save a trip through the stack each.
    const int on = 1;
    setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
    local_len = sizeof local;
    getsockname(socket.native_handle(), reinterpret_cast<sockaddr*>(&local), &local_len);
}

void Endpoint::start() {
    if (closed) return;
    socket.async_wait(asio::socket_base::wait_read,
                      asio::bind_executor(strand, [self = shared_from_this()](const boost::system::error_code& ec) {
                          if (!ec && !self->closed) self->receive_ready();
                      }));
}

void Endpoint::receive_ready() {
    std::array<mmsghdr, k_rx_batch> messages{};
    std::array<iovec, k_rx_batch> vectors{};
    std::array<sockaddr_storage, k_rx_batch> from{};
    struct alignas(cmsghdr) Control {
        char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, k_rx_batch> controls{};
    for (int round = 0; round < 8 && !closed; ++round) {
        for (std::size_t i = 0; i < k_rx_batch; ++i) {
            vectors[i] = iovec{rx.data() + i * k_rx_size, k_rx_size};
            messages[i].msg_hdr = msghdr{};
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof from[i];
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i].bytes;
            messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
        const int n = recvmmsg(socket.native_handle(), messages.data(), k_rx_batch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            const ByteView data(rx.data() + i * k_rx_size, messages[i].msg_len);
            std::size_t segment = data.size();
            for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c != nullptr;
                 c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    if (size > 0) segment = static_cast<std::size_t>(size);
                }
            }
            for (std::size_t at = 0; at < data.size(); at += segment) {
                datagram(data.subspan(at, std::min(segment, data.size() - at)), from[i], messages[i].msg_hdr.msg_namelen);
            }
        }
        // Each connection fed answers before the next read: its
        // acknowledgements held back behind a long batch would count as
        // round-trip time at the sender, whose congestion window follows it.
        answer_fed();
        if (n < static_cast<int>(k_rx_batch)) break;
    }
    start();
}

void Endpoint::answer_fed() {
    std::vector<std::shared_ptr<ConnEntry>> batch;
    batch.swap(fed);
    for (auto& entry : batch) {
        entry->fed = false;
        after_io(entry);
    }
}

void Endpoint::datagram(ByteView data, const sockaddr_storage& from, socklen_t from_len) {
    ngtcp2_version_cid vc{};
    const int decoded = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), k_cid_length);
    if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (server && !routes.contains(cid_key(vc.dcid, vc.dcidlen))) negotiate(data, vc, from, from_len);
        return;
    }
    if (decoded != 0) return;
    auto it = routes.find(cid_key(vc.dcid, vc.dcidlen));
    if (it == routes.end()) {
        if (server) admit(data, from, from_len);
        return;
    }
    const std::shared_ptr<ConnEntry> entry = it->second;
    if (!entry->conn || entry->ended) return;
    Path path = entry->conn->path();
    path.remote = from;
    path.remote_len = from_len;
    entry->conn->receive(data, path, steady_now());
    if (!entry->fed) {
        entry->fed = true;
        fed.push_back(entry);
    }
}

void Endpoint::negotiate(ByteView data, const ngtcp2_version_cid& vc, const sockaddr_storage& from,
                         socklen_t from_len) {
    // A client's first datagram fills at least 1200 bytes; answering less
    // would let a spoofed sender make us send more than it did.
    if (closed || data.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random_fill(std::span<std::uint8_t>(&unused, 1));
    std::array<std::uint8_t, 1280> packet{};
    const auto n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, vc.scid, vc.scidlen,
                                                        vc.dcid, vc.dcidlen, versions, std::size(versions));
    if (n > 0) send_batch(from, from_len, packet.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void Endpoint::refuse(ByteView data, const sockaddr_storage& from, socklen_t from_len) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    std::array<std::uint8_t, 256> packet{};
    const auto n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), hd.version, &hd.scid, &hd.dcid,
                                                        NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) send_batch(from, from_len, packet.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void Endpoint::admit(ByteView data, const sockaddr_storage& from, socklen_t from_len) {
    if (closed || !tls) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;  // not an Initial of a client: dropped
    // Every visitor relayed by a reflector shares the loopback address of
    // the shims: such a peer is known by its shim's port instead, for the
    // limits here and for whatever the application keys by the peer's IP.
    const auto peer = reflect::Address::from_sockaddr(from);
    const std::string ip = peer && reflect::relayed(*peer) ? address_text(from) : ip_text(from);
    const Tstamp now = steady_now();
    const Tstamp admitted_at = options.admission_clock ? options.admission_clock() : now;
    auto& recent = handshakes[ip];
    while (!recent.empty() && admitted_at - recent.front() >= 1'000'000'000) recent.pop_front();
    if (conns.size() >= options.max_connections || per_address[ip] >= options.max_connections_per_address ||
        recent.size() >= options.handshakes_per_address_per_second) {
        if (recent.empty()) handshakes.erase(ip);
        refuse(data, from, from_len);
        return;
    }
    recent.push_back(admitted_at);

    auto entry = std::make_shared<ConnEntry>(shared_from_this());
    entry->remote = from;
    entry->remote_len = from_len;
    entry->ip = ip;
    entry->timer = std::make_unique<asio::steady_timer>(strand);
    Path path;
    path.local = local;
    path.local_len = local_len;
    path.remote = from;
    path.remote_len = from_len;
    // The client's first destination id routes its Initial packets until it learns ours.
    const std::string original = cid_key(hd.dcid.data, hd.dcid.datalen);
    routes[original] = entry;
    entry->cids.push_back(original);
    auto conn = Conn::accept(data, path, tls, now, events_for(entry));
    if (!conn) {
        for (const auto& key : entry->cids) routes.erase(key);
        return;
    }
    entry->conn = std::move(*conn);
    conns.insert(entry);
    ++per_address[ip];
    accepted.push_back(entry);
    if (accept_waiter) {
        later([self = shared_from_this()] {
            if (!self->accept_waiter || self->accepted.empty()) return;
            auto waiter = std::move(self->accept_waiter);
            self->accept_waiter = nullptr;
            auto next = self->accepted.front();
            self->accepted.pop_front();
            waiter(Incoming(next));
        });
    }
    if (!entry->fed) {
        entry->fed = true;
        fed.push_back(entry);
    }
}

Conn::Events Endpoint::events_for(const std::shared_ptr<ConnEntry>& shared) {
    ConnEntry* e = shared.get();
    Conn::Events ev;
    ev.new_cid = [this, e](const ngtcp2_cid& cid) {
        const std::string key = cid_key(cid.data, cid.datalen);
        routes[key] = e->shared_from_this();
        e->cids.push_back(key);
    };
    ev.retired_cid = [this, e](const ngtcp2_cid& cid) {
        const std::string key = cid_key(cid.data, cid.datalen);
        routes.erase(key);
        std::erase(e->cids, key);
    };
    ev.session_request = [this, e](const std::string& path) {
        e->request_path = path;
        later([entry = e->shared_from_this()] {
            if (!entry->request_waiter || entry->request_given) return;
            entry->request_given = true;
            auto waiter = std::move(entry->request_waiter);
            entry->request_waiter = nullptr;
            waiter(SessionRequest(entry, *entry->request_path));
        });
    };
    ev.session_ready = [this, e] {
        later([entry = e->shared_from_this()] {
            if (!entry->connect_waiter) return;
            auto waiter = std::move(entry->connect_waiter);
            entry->connect_waiter = nullptr;
            waiter(Session(entry));
        });
    };
    ev.session_refused = [this, e](std::uint16_t status) {
        later([this, entry = e->shared_from_this(), status] {
            if (entry->connect_waiter) {
                auto waiter = std::move(entry->connect_waiter);
                entry->connect_waiter = nullptr;
                // Only a 404 says the path is not served there; any other
                // refusal (503 "not yet") is a failure of this attempt.
                waiter(fail(status == 404 ? ErrorKind::not_found : ErrorKind::unavailable,
                            "the session was refused with status " + std::to_string(status)));
            }
            if (entry->conn) entry->conn->close(h3::k_no_error, "", steady_now());
            after_io(entry);
        });
    };
    ev.incoming_stream = [this, e](std::int64_t id) {
        e->incoming.push_back(id);
        later([entry = e->shared_from_this()] { wake_session(entry); });
    };
    ev.streams_available = [this, e] { later([entry = e->shared_from_this()] { wake_session(entry); }); };
    ev.session_closed = [this, e](const Conn::SessionCloseInfo&) {
        later([entry = e->shared_from_this()] { wake_session(entry); });
    };
    return ev;
}

void Endpoint::post_flush(const std::shared_ptr<ConnEntry>& entry, bool expire) {
    if (expire) entry->expire_posted = true;
    if (entry->flush_posted || entry->ended) return;
    entry->flush_posted = true;
    // Twice round the strand: what the application does in answer to the
    // callbacks already queued goes into the same packets.
    later([this, entry] {
        later([this, entry] {
            entry->flush_posted = false;
            if (entry->expire_posted && entry->conn && !entry->ended) {
                entry->expire_posted = false;
                const Tstamp now = steady_now();
                if (entry->conn->expiry() <= now) entry->conn->on_expiry(now);
            }
            after_io(entry);
        });
    });
}

void Endpoint::after_io(const std::shared_ptr<ConnEntry>& entry) {
    if (!entry->conn || entry->ended) return;
    flush(entry);
    if (entry->conn->finished()) {
        end(entry);
    } else {
        arm_timer(entry);
    }
}

std::size_t Endpoint::send_batch(const sockaddr_storage& to, socklen_t to_len, const std::uint8_t* data,
                                 std::size_t size, std::size_t segment) {
    const int fd = socket.native_handle();
    if (gso && size > segment) {
        iovec vector{const_cast<std::uint8_t*>(data), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr_storage*>(&to);
        message.msg_namelen = to_len;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        const ssize_t n = sendmsg(fd, &message, 0);
        if (n >= 0) return size;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
        if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
            gso = false;  // the kernel or the device cannot segment: one datagram at a time
        } else {
            return size;  // an unreachable peer and the like: the packets count as lost
        }
    }
    std::size_t done = 0;
    while (done < size) {
        const std::size_t length = std::min(segment, size - done);
        const ssize_t n = sendto(fd, data + done, length, 0, reinterpret_cast<const sockaddr*>(&to), to_len);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) break;
        done += length;
    }
    return done;
}

bool Endpoint::flush(const std::shared_ptr<ConnEntry>& entry) {
    Conn& conn = *entry->conn;
    const sockaddr_storage& to = conn.path().remote;
    const socklen_t to_len = conn.path().remote_len;
    if (!entry->unsent.empty()) {
        const std::size_t sent = send_batch(to, to_len, entry->unsent.data(), entry->unsent.size(), entry->unsent_segment);
        entry->unsent.erase(entry->unsent.begin(), entry->unsent.begin() + static_cast<std::ptrdiff_t>(sent));
        if (!entry->unsent.empty()) {
            blocked.insert(entry);
            wait_writable();
            return false;
        }
    }
    for (int round = 0; round < k_flush_rounds; ++round) {
        std::size_t segment = 0;
        const std::size_t n = conn.send(tx.data(), tx.size(), segment, steady_now());
        if (n == 0) return true;
        entry->spins = 0;
        const std::size_t sent = send_batch(to, to_len, tx.data(), n, segment);
        if (sent < n) {
            entry->unsent.assign(tx.begin() + static_cast<std::ptrdiff_t>(sent), tx.begin() + static_cast<std::ptrdiff_t>(n));
            entry->unsent_segment = segment;
            blocked.insert(entry);
            wait_writable();
            return false;
        }
    }
    post_flush(entry);  // more to send: after the others had a turn
    return false;
}

void Endpoint::wait_writable() {
    if (waiting_writable || closed) return;
    waiting_writable = true;
    socket.async_wait(asio::socket_base::wait_write,
                      asio::bind_executor(strand, [self = shared_from_this()](const boost::system::error_code&) {
                          self->waiting_writable = false;
                          auto waiting = std::move(self->blocked);
                          self->blocked.clear();
                          for (auto& entry : waiting) self->after_io(entry);
                      }));
}

void Endpoint::arm_timer(const std::shared_ptr<ConnEntry>& entry) {
    Tstamp at = entry->conn->expiry();
    // Setting a timer is a system call, and the expiry moves with nearly
    // every packet: a timer already due no later is left to fire early, and
    // firing early costs one look at the connection.
    if (at >= entry->timer_at) return;
    // Pacing asks for the next packet within microseconds: going round the
    // strand once is cheaper than a timer.
    const Tstamp now = steady_now();
    if (at <= now + k_spin && entry->spins < k_max_spins) {
        ++entry->spins;
        post_flush(entry, true);
        return;
    }
    // A wake-up that keeps coming due without anything to send waits a
    // little; one due later (the next paced packet) is taken when due.
    if (at <= now) at = now + k_spin;
    entry->timer_at = at;
    const auto when = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at));
    entry->timer->expires_at(when);
    entry->timer->async_wait([self = shared_from_this(), weak = std::weak_ptr<ConnEntry>(entry)](
                                 const boost::system::error_code& ec) {
        if (ec) return;
        auto entry = weak.lock();
        if (!entry || !entry->conn || entry->ended) return;
        entry->timer_at = k_never;
        const Tstamp now = steady_now();
        if (entry->conn->expiry() <= now) entry->conn->on_expiry(now);
        self->after_io(entry);
    });
}

void Endpoint::end(const std::shared_ptr<ConnEntry>& entry) {
    if (entry->ended) return;
    entry->ended = true;
    entry->gone = true;
    entry->end_error = Error{ErrorKind::unavailable, describe(entry->conn->ending())};
    entry->timer->cancel();
    for (const auto& key : entry->cids) {
        auto it = routes.find(key);
        if (it != routes.end() && it->second == entry) routes.erase(it);
    }
    entry->cids.clear();
    conns.erase(entry);
    blocked.erase(entry);
    if (server) {
        if (auto it = per_address.find(entry->ip); it != per_address.end() && --it->second == 0) per_address.erase(it);
        std::erase(accepted, entry);
    }
    // Its waiters hear of the end on the next turn; until then the endpoint
    // keeps it, so that a shutdown in between can still let them go.
    ending.insert(entry);
    later([this, entry] {
        ending.erase(entry);
        wake_all(entry);
    });
    if (!server && conns.empty()) {
        closed = true;
        boost::system::error_code ignored;
        socket.close(ignored);
    }
}

namespace {

// Told by the io_context when it shuts down, which it does before it is destroyed.
struct Registry : asio::execution_context::service {
    static inline asio::execution_context::id id;
    explicit Registry(asio::execution_context& context) : asio::execution_context::service(context) {}
    void shutdown() override {
        std::vector<std::weak_ptr<Endpoint>> all;
        {
            std::lock_guard lock(mutex);
            all.swap(endpoints);
        }
        for (auto& weak : all) {
            if (auto e = weak.lock()) e->forget_all();
        }
    }
    std::mutex mutex;
    std::vector<std::weak_ptr<Endpoint>> endpoints;
};

}  // namespace

void Endpoint::enrol() {
    auto& registry = asio::use_service<Registry>(io);
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.endpoints, [](const auto& weak) { return weak.expired(); });
    registry.endpoints.push_back(weak_from_this());
}

void Endpoint::forget_all() {
    closed = true;
    accept_waiter = nullptr;
    accepted.clear();
    blocked.clear();
    fed.clear();
    routes.clear();
    for (const auto& entry : ending) conns.insert(entry);
    ending.clear();
    for (const auto& entry : conns) {
        entry->request_waiter = nullptr;
        entry->connect_waiter = nullptr;
        entry->accept_waiter = nullptr;
        entry->open_waiters.clear();
        entry->closed_waiters.clear();
        entry->reads.clear();
        entry->writes.clear();
        entry->stops.clear();
        entry->ended = true;
        entry->gone = true;
        entry->conn.reset();
        entry->timer.reset();
        entry->wakes.clear();
    }
    conns.clear();
}

void Endpoint::close_all() {
    auto all = conns;
    for (const auto& entry : all) {
        entry->conn->close(h3::k_no_error, "", steady_now());
        flush(entry);
        end(entry);
    }
    closed = true;
    boost::system::error_code ignored;
    socket.close(ignored);
}

}  // namespace tarnwick::net
