// Two connections driven against each other in memory on an injected
// clock: flow-control bounds, idle time-out, keep-alive and hostile peers.

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "net/conn.hpp"
#include "net_test_util.hpp"

namespace tarnwick::net::conn_test {
namespace {

using namespace test;

constexpr Tstamp k_ms = 1'000'000;
constexpr Tstamp k_s = 1000 * k_ms;

// One end at a numeric address (IPv4 or IPv6) and a port; its length.
socklen_t end_at(sockaddr_storage& end, const std::string& address, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return 0;
    const auto length = static_cast<socklen_t>(found->ai_addrlen);
    std::memcpy(&end, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return length;
}

// Both ends at one address, on two ports.
Path path_between(std::uint16_t local_port, std::uint16_t remote_port, const std::string& address = "127.0.0.1") {
    Path p;
    p.local_len = end_at(p.local, address, local_port);
    p.remote_len = end_at(p.remote, address, remote_port);
    return p;
}

struct Pair {
    Tstamp now = 1000 * k_s;
    std::shared_ptr<ServerTls> tls = *ServerTls::make(test_identity());
    std::unique_ptr<Conn> client;
    std::unique_ptr<Conn> server;
    std::optional<std::string> requested;
    bool ready = false;
    std::vector<std::int64_t> incoming;
    std::function<void(std::int64_t)> on_incoming;  // called from inside the server's read
    bool server_hears = true;  // false: the client's packets are lost on the way
    std::size_t to_server = 0;
    std::size_t to_client = 0;

    bool client_hears = true;  // false: the server's packets are lost on the way
    std::size_t largest_to_server = 0;  // the longest datagram the client sent
    std::size_t largest_to_client = 0;
    // Both ends read into buffers of this size: longer datagrams are lost.
    std::size_t reads_up_to = 65'527;
    std::size_t too_long = 0;  // datagrams lost so, both ways
    std::size_t largest_delivered_to_server = 0;
    std::size_t largest_delivered_to_client = 0;
    std::string address = "127.0.0.1";

    // `client_reads`: what the client announces it reads in one datagram (0: nothing).
    explicit Pair(CertHash pin = test_pin(), Tstamp client_idle = k_idle_timeout, std::string at = "127.0.0.1",
                  std::size_t client_reads = 0)
        : address(std::move(at)) {
        Conn::Events events;
        events.session_ready = [this] { ready = true; };
        client = *Conn::connect(path_between(5000, 443, address), "127.0.0.1:443", "/served", pin, now, events,
                                client_idle, client_reads);
    }

    Conn::Events server_events() {
        Conn::Events events;
        events.session_request = [this](const std::string& p) { requested = p; };
        events.incoming_stream = [this](std::int64_t id) {
            incoming.push_back(id);
            if (on_incoming) on_incoming(id);
        };
        return events;
    }

    // Moves what one side has to send to the other; whether anything moved.
    bool carry(bool from_client) {
        Conn* from = from_client ? client.get() : server.get();
        if (from == nullptr) return false;
        std::vector<std::uint8_t> buffer(64 * 1024);
        std::size_t segment = 0;
        const std::size_t n = from->send(buffer.data(), buffer.size(), segment, now);
        for (std::size_t at = 0; at < n; at += segment) {
            const ByteView packet(buffer.data() + at, std::min(segment, n - at));
            auto& largest = from_client ? largest_to_server : largest_to_client;
            largest = std::max(largest, packet.size());
            if (packet.size() > reads_up_to) {
                ++too_long;
                continue;
            }
            auto& delivered = from_client ? largest_delivered_to_server : largest_delivered_to_client;
            delivered = std::max(delivered, packet.size());
            if (from_client) {
                ++to_server;
                if (!server_hears) continue;
                if (!server) {
                    auto accepted = Conn::accept(packet, path_between(443, 5000, address), tls, now, server_events());
                    if (accepted) server = std::move(*accepted);
                } else {
                    server->receive(packet, path_between(443, 5000, address), now);
                }
            } else {
                ++to_client;
                if (client_hears) client->receive(packet, path_between(5000, 443, address), now);
            }
        }
        return n > 0;
    }

    // Exchanges packets until both are quiet, letting short timers (pacing,
    // delayed acknowledgements) run; never moves the clock by more than `limit`.
    void pump(Tstamp limit = 100 * k_ms) {
        const Tstamp until = now + limit;
        for (int i = 0; i < 100000; ++i) {
            const bool moved = carry(true) | carry(false);
            if (moved) continue;
            Tstamp next = client->expiry();
            if (server) next = std::min(next, server->expiry());
            if (next > until) return;
            now = std::max(now, next);
            client->on_expiry(now);
            if (server) server->on_expiry(now);
        }
    }

    void open_session() {
        pump();
        ASSERT_TRUE(server);
        ASSERT_EQ(requested, "/served");
        server->answer_session(200);
        pump();
        ASSERT_TRUE(ready);
    }
};

TEST(ConnPair, SessionAndOneRequest) {
    Pair p;
    p.open_session();
    const auto id = p.client->open_stream();
    ASSERT_TRUE(id);
    p.client->write(*id, to_bytes("ping"), true);
    p.pump();
    ASSERT_EQ(p.incoming.size(), 1u);
    const Bytes got = p.server->read(p.incoming[0], 100);
    EXPECT_EQ(as_text(got), "ping");
    EXPECT_TRUE(p.server->stream(p.incoming[0])->fin_in);
}

// Browsers send a GREASE capsule on the session's stream at once, before
// the server has answered; it is read and skipped.
TEST(ConnPair, ACapsuleBeforeTheAnswerIsSkipped) {
    Pair p;
    p.pump();
    ASSERT_EQ(p.requested, "/served");
    const std::int64_t session_stream = 0;  // the client's first bidirectional stream
    p.client->write(session_stream, h3::frame(h3::k_frame_data, h3::capsule(0x21 + 0x1f * 7, Bytes{1, 2, 3})), false);
    p.pump();
    p.server->answer_session(200);
    p.pump();
    ASSERT_TRUE(p.ready);
    const auto id = p.client->open_stream();
    ASSERT_TRUE(id);
    p.client->write(*id, to_bytes("after grease"), true);
    p.pump();
    ASSERT_EQ(p.incoming.size(), 1u);
    EXPECT_EQ(as_text(p.server->read(p.incoming[0], 100)), "after grease");
}

TEST(ConnPair, UnreadBodiesStopAtTheStreamAndConnectionWindows) {
    Pair p;
    p.open_session();
    // Three streams that each try to send more than a stream window, to a
    // server that reads nothing.
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(*p.client->open_stream());
        p.client->write(ids.back(), Bytes(k_stream_window + 4096, 'x'), true);
    }
    p.pump(2 * k_s);
    std::size_t unread = 0;
    for (const auto id : p.incoming) {
        const auto* s = p.server->stream(id);
        EXPECT_LE(s->inbox_bytes, k_stream_window);
        unread += s->inbox_bytes;
    }
    EXPECT_LE(unread, k_connection_window);
    EXPECT_GT(unread, k_connection_window - 4096);  // the window was used, then held
    // Credit comes back as the reader consumes: everything arrives.
    std::vector<std::size_t> got(p.incoming.size());
    for (int round = 0; round < 100; ++round) {
        for (std::size_t i = 0; i < p.incoming.size(); ++i) got[i] += p.server->read(p.incoming[i], 1 << 20).size();
        p.pump(k_s);
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], k_stream_window + 4096);
        EXPECT_TRUE(p.server->stream(p.incoming[i])->fin_in);
    }
}

// Loopback carries datagrams far larger than a LAN's, but a peer may read
// into smaller buffers than it announces: large datagrams are sent only
// once a probe of that size was acknowledged, and only the probes are lost
// to a reader that cannot take them. Anywhere else the packets stay within
// an Ethernet frame, and within what the peer announced.
TEST(ConnPair, LoopbackTakesLargeDatagramsAndOtherPathsDoNot) {
    constexpr std::size_t big = 16'000;
    const struct {
        const char* address;
        std::size_t announced;    // by the client; 0: nothing
        std::size_t reads_up_to;  // what both ends really read
        std::size_t least_up;     // the client's longest datagram is at least this long
        std::size_t most_up;      // and at most this, probes lost on the way aside
        std::size_t least_down, most_down;  // the server's
        std::size_t lost;         // probes too long for the reader, both ways
    } cases[] = {
        {"127.0.0.1", 0, 65'527, big, 32'000, big, 32'000, 0},
        {"127.9.8.7", 0, 65'527, big, 32'000, big, 32'000, 0},
        {"::1", 0, 65'527, big, 32'000, big, 32'000, 0},
        {"::ffff:127.0.0.1", 0, 65'527, big, 32'000, big, 32'000, 0},
        // Each side tries a size the reader cannot take twice, then keeps the last proven.
        {"127.0.0.1", 0, 1'500, 1'400, 1'452, 1'400, 1'452, 4},
        {"::1", 0, 1'200, 1'200, 1'200, 1'200, 1'200, 4},
        // The server keeps within what the client announced; the client probes on.
        {"127.0.0.1", 1'200, 65'527, big, 32'000, 1'200, 1'200, 0},
        {"10.1.2.3", 0, 65'527, 1'200, 1'452, 1'200, 1'452, 0},
        {"192.168.0.9", 0, 65'527, 1'200, 1'452, 1'200, 1'452, 0},
        {"::ffff:10.1.2.3", 0, 65'527, 1'200, 1'452, 1'200, 1'452, 0},
        {"2001:db8::5", 1'200, 65'527, 1'200, 1'452, 1'200, 1'200, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " announcing " + std::to_string(c.announced) + ", reading " +
                     std::to_string(c.reads_up_to));
        Pair p(test_pin(), k_idle_timeout, c.address, c.announced);
        p.reads_up_to = c.reads_up_to;
        p.open_session();
        ASSERT_TRUE(p.ready);
        const auto id = p.client->open_stream();
        ASSERT_TRUE(id);
        // A body each way: up to the server, and its answer down.
        const Bytes body(512 * 1024, 'b');
        p.client->write(*id, body, true);
        std::size_t up = 0;
        std::size_t down = 0;
        for (int round = 0; round < 200 && (up < body.size() || down < body.size()); ++round) {
            p.pump(k_s);
            if (p.incoming.empty()) continue;
            const std::size_t before = up;
            up += p.server->read(p.incoming[0], 1 << 20).size();
            if (before < body.size() && up == body.size()) p.server->write(p.incoming[0], body, true);
            down += p.client->read(*id, 1 << 20).size();
        }
        EXPECT_EQ(up, body.size());
        EXPECT_EQ(down, body.size());
        EXPECT_EQ(p.too_long, c.lost);
        if (c.lost == 0) {
            EXPECT_GE(p.largest_to_server, c.least_up);
            EXPECT_LE(p.largest_to_server, c.most_up);
            EXPECT_GE(p.largest_to_client, c.least_down);
            EXPECT_LE(p.largest_to_client, c.most_down);
        } else {
            EXPECT_GE(p.largest_delivered_to_server, c.least_up);
            EXPECT_LE(p.largest_delivered_to_server, c.most_up);
            EXPECT_GE(p.largest_delivered_to_client, c.least_down);
            EXPECT_LE(p.largest_delivered_to_client, c.most_down);
        }
    }
}

TEST(ConnPair, IdleTimeOutAfterSixtySecondsOfSilence) {
    Pair p;
    p.open_session();
    const Tstamp heard = p.now;
    p.server_hears = false;  // the client falls silent for the server
    // The server's own keep-alive, 15 s into the silence, restarts its idle
    // timer once; nothing it hears after that, so 60 s on it gives up.
    std::optional<Tstamp> closed;
    while (!closed && p.now < heard + 200 * k_s) {
        p.now = std::max(p.now + 1, p.server->expiry());
        p.server->on_expiry(p.now);
        p.carry(false);
        if (p.server->ending().kind != Ending::Kind::none) closed = p.now - heard;
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ(p.server->ending().kind, Ending::Kind::idle);
    // `heard` is when the opening exchange was over; the last packet the
    // server took may be a few microseconds before it.
    EXPECT_GE(*closed, 75 * k_s - k_ms);
    EXPECT_LT(*closed, 76 * k_s);
}

// A client that asks for a shorter idle time-out than the server's gets it:
// 45 s after its own keep-alive, where the server alone would wait 60 s.
TEST(ConnPair, AClientsShorterIdleTimeOutHolds) {
    Pair p(test_pin(), 45 * k_s);
    p.open_session();
    const Tstamp heard = p.now;
    p.client_hears = false;
    std::optional<Tstamp> closed;
    while (!closed && p.now < heard + 200 * k_s) {
        p.now = std::max(p.now + 1, p.client->expiry());
        p.client->on_expiry(p.now);
        p.carry(true);
        if (p.client->ending().kind != Ending::Kind::none) closed = p.now - heard;
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ(p.client->ending().kind, Ending::Kind::idle);
    // As above: the last packet the client took may be a few microseconds
    // before `heard`.
    EXPECT_GE(*closed, 60 * k_s - k_ms);
    EXPECT_LT(*closed, 61 * k_s);
}

TEST(ConnPair, KeepAliveEveryFifteenSecondsKeepsAQuietSessionOpen) {
    Pair p;
    p.open_session();
    const Tstamp start = p.now;
    const std::size_t sent_before = p.to_client;
    // Ten quiet minutes: both sides keep the connection alive on their own.
    p.pump(600 * k_s);
    EXPECT_GE(p.now, start + 580 * k_s);
    EXPECT_EQ(p.server->ending().kind, Ending::Kind::none);
    EXPECT_EQ(p.client->ending().kind, Ending::Kind::none);
    const std::size_t pings = p.to_client - sent_before;
    EXPECT_GE(pings, 600 / 15 - 2);
    EXPECT_LE(pings, 3 * (600 / 15) + 4);
}

TEST(ConnPair, AWrongPinFailsTheHandshake) {
    CertHash wrong = test_pin();
    wrong[0] ^= 1;
    Pair p(wrong);
    p.pump();
    EXPECT_EQ(p.client->ending().kind, Ending::Kind::handshake_failed);
    EXPECT_FALSE(p.ready);
    EXPECT_FALSE(p.requested);
}

// Hostile bytes from a client on streams of its own: each case says whether
// the connection survives, and a request on a good stream must still work
// wherever it does.
// A close made inside one of the read's own callbacks (the application
// decides on what just arrived) reaches the peer with its code and reason.
TEST(ConnPair, AClosePromptedByWhatArrivesKeepsItsReason) {
    Pair p;
    p.open_session();
    p.on_incoming = [&p](std::int64_t) { p.server->close(7, "another way answered", p.now); };
    const auto id = p.client->open_stream();
    ASSERT_TRUE(id);
    p.client->write(*id, to_bytes("late"), true);
    p.pump();
    EXPECT_EQ(p.server->ending().kind, Ending::Kind::local_closed);
    EXPECT_EQ(p.client->ending().kind, Ending::Kind::peer_closed) << describe(p.client->ending());
    EXPECT_EQ(p.client->ending().code, 7u);
    EXPECT_EQ(p.client->ending().reason, "another way answered");
}

TEST(ConnPair, HostileStreamsAreSkippedOrCloseWithTheRightCode) {
    struct Case {
        const char* what;
        bool bidi;
        Bytes bytes;
        bool fin;
        std::uint64_t close_code;  // 0: the connection survives
    };
    auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto varint = [](std::uint64_t v) {
        Bytes b;
        h3::write_varint(b, v);
        return b;
    };
    const std::vector<Case> cases = {
        {"unknown stream type", false, concat({varint(0x21 + 0x1f * 3), Bytes(100, 7)}), false, 0},
        {"QPACK encoder stream", false, concat({varint(0x02), Bytes{0x20}}), false, 0},
        {"WebTransport uni stream", false, concat({varint(0x54), varint(0), Bytes(10, 1)}), true, 0},
        {"second control stream", false, concat({varint(0x00), h3::settings_frame({})}), false,
         h3::k_stream_creation_error},
        {"push stream to a server", false, concat({varint(0x01), varint(0)}), false, h3::k_stream_creation_error},
        {"stream for another session", true, concat({varint(0x41), varint(400), Bytes(10, 1)}), true, 0},
        {"cut varint", true, Bytes{0x40}, true, 0},
        {"a GET on a new stream", true,
         h3::frame(h3::k_frame_headers, Bytes{0x00, 0x00, 0xd1, 0xd7}), true, 0},  // :method GET, :scheme https
        {"grease frame then junk headers", true,
         concat({h3::frame(0x21, Bytes(5, 0)), h3::frame(h3::k_frame_headers, Bytes{0xff, 0xff, 0xff})}), true,
         h3::k_qpack_decompression_failed},
        {"HTTP/2 frame type on a request", true, h3::frame(0x02, Bytes{}), true, h3::k_frame_unexpected},
        {"DATA before HEADERS on a request", true, h3::frame(h3::k_frame_data, to_bytes("body")), true,
         h3::k_frame_unexpected},
        {"frame too long", true, concat({varint(h3::k_frame_headers), varint(1 << 20)}), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.open_session();
        const auto raw = p.client->open_raw_stream(c.bidi);
        ASSERT_TRUE(raw);
        p.client->write(*raw, c.bytes, c.fin);
        p.pump();
        if (c.close_code != 0) {
            EXPECT_EQ(p.server->ending().kind, Ending::Kind::protocol);
            EXPECT_EQ(p.server->ending().code, c.close_code);
            continue;
        }
        ASSERT_EQ(p.server->ending().kind, Ending::Kind::none) << describe(p.server->ending());
        const auto id = p.client->open_stream();
        ASSERT_TRUE(id);
        p.client->write(*id, to_bytes("still here"), true);
        p.pump();
        ASSERT_FALSE(p.incoming.empty());
        EXPECT_EQ(as_text(p.server->read(p.incoming.back(), 100)), "still here");
    }
}

}  // namespace
}  // namespace tarnwick::net::conn_test
