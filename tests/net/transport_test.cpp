#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "cut_relay.hpp"
#include "net_test_util.hpp"

// g++ 12 warns wrongly that a handle inside std::expected may be used
// uninitialised once these callbacks are inlined into one another.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarnwick::net::transport_test {
namespace {

using namespace test;

// A server that accepts sessions at "/served" ("/later": 503; 404
// elsewhere) and answers
// each request stream with "<n>" (the bytes it read), then ends the stream.
struct EchoServer {
    Server server;
    std::atomic<int> sessions{0};

    EchoServer(boost::asio::io_context& io, const std::string& ip, ServerOptions options = {}) {
        auto fd = bind_udp(ip, 0);
        EXPECT_TRUE(fd) << fd.error().message;
        auto s = Server::open(io, *fd, test_identity(), options);
        EXPECT_TRUE(s) << s.error().message;
        server = *s;
        accept_next();
    }
    ~EchoServer() { server.close(); }

    void accept_next() {
        server.next_connection([this](Result<Incoming> incoming) {
            if (!incoming) return;
            accept_next();
            incoming->session_request([this](Result<SessionRequest> request) {
                if (!request) return;
                if (request->path() == "/later") return request->refuse(503);
                if (request->path() != "/served") return request->refuse(404);
                ++sessions;
                serve(request->accept());
            });
        });
    }

    static void serve(Session session) {
        session.accept_stream([session](Result<Stream> stream) {
            if (!stream) return;
            serve(session);
            read_all(*stream, std::make_shared<Bytes>(), [s = *stream](Result<Body> body) mutable {
                if (!body) return;
                const std::string reply = std::to_string((*body)->size());
                s.write(to_bytes(reply), [s](Result<void>) mutable { s.finish(); });
            });
        });
    }

    std::string url(const std::string& host, const std::string& path = "/served") const {
        return "https://" + host + ":" + std::to_string(server.local_port()) + path;
    }
};

Result<Session> open_session(boost::asio::io_context& io, const std::string& url, CertHash pin = test_pin()) {
    std::promise<Result<Session>> p;
    auto f = p.get_future();
    connect(io, url, ClientOptions{pin}, [&p](Result<Session> s) { p.set_value(std::move(s)); });
    return await(f);
}

Result<std::string> ask(Session session, Bytes body) {
    std::promise<Result<std::string>> p;
    auto f = p.get_future();
    session.open_stream([&p, body = std::move(body)](Result<Stream> stream) mutable {
        if (!stream) return p.set_value(std::unexpected(stream.error()));
        auto data = std::make_shared<const Bytes>(std::move(body));
        write_all(*stream, data, 0, 256 * 1024, [&p, s = *stream](Result<void> written) {
            if (!written) return p.set_value(std::unexpected(written.error()));
            read_all(s, std::make_shared<Bytes>(), [&p](Result<Body> reply) {
                if (!reply) return p.set_value(std::unexpected(reply.error()));
                p.set_value(std::string(as_text(**reply)));
            });
        });
    });
    return await(f);
}

// Accepts the first connection's session and hands its first stream to `use`.
void on_first_stream(Server& server, std::function<void(Stream)> use) {
    server.next_connection([use = std::move(use)](Result<Incoming> in) mutable {
        ASSERT_TRUE(in);
        in->session_request([use = std::move(use)](Result<SessionRequest> r) mutable {
            ASSERT_TRUE(r);
            Session session = r->accept();
            session.accept_stream([use = std::move(use)](Result<Stream> s) {
                ASSERT_TRUE(s);
                use(*s);
            });
        });
    });
}

TEST(Transport, SessionAndRequestOverV4AndV6) {
    Runner run;
    for (const std::string ip : {"127.0.0.1", "::1"}) {
        EchoServer server(run.io, ip == "::1" ? "::" : ip);
        auto session = open_session(run.io, server.url(ip == "::1" ? "[::1]" : ip));
        ASSERT_TRUE(session) << session.error().message;
        auto reply = ask(*session, to_bytes("hello"));
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(*reply, "5");
        session->close(0, "done");
    }
}

// A connection this side opened can carry requests the other way: the
// server opens a stream, the client answers it.
TEST(Transport, TheServerAsksOverTheClientsConnection) {
    Runner run;
    auto fd = bind_udp("127.0.0.1", 0);
    ASSERT_TRUE(fd);
    auto server = *Server::open(run.io, *fd, test_identity());
    std::promise<Session> accepted;
    auto accepted_future = accepted.get_future();
    server.next_connection([&](Result<Incoming> in) {
        ASSERT_TRUE(in);
        in->session_request([&](Result<SessionRequest> r) {
            ASSERT_TRUE(r);
            accepted.set_value(r->accept());
        });
    });
    auto client = open_session(run.io, "https://127.0.0.1:" + std::to_string(server.local_port()) + "/back");
    ASSERT_TRUE(client) << client.error().message;
    EchoServer::serve(*client);  // the client answers what it is asked
    const Session back = await(accepted_future);
    auto reply = ask(back, to_bytes("from the server"));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, "15");
    server.close();
}

TEST(Transport, AThousandRequestsOnOneConnection) {
    Runner run;
    EchoServer server(run.io, "127.0.0.1");
    auto session = open_session(run.io, server.url("127.0.0.1"));
    ASSERT_TRUE(session) << session.error().message;
    constexpr int k_requests = 1000;
    std::mutex mutex;
    std::vector<std::string> replies;
    std::promise<void> all;
    auto f = all.get_future();
    for (int i = 0; i < k_requests; ++i) {
        session->open_stream([&, i](Result<Stream> stream) {
            auto record = [&](std::string r) {
                std::lock_guard lock(mutex);
                replies.push_back(std::move(r));
                if (replies.size() == k_requests) all.set_value();
            };
            if (!stream) return record("open failed: " + stream.error().message);
            stream->write(Bytes(static_cast<std::size_t>(i), 'r'), [record, s = *stream](Result<void> w) mutable {
                if (!w) return record("write failed");
                s.finish();
                read_all(s, std::make_shared<Bytes>(), [record](Result<Body> reply) {
                    record(reply ? std::string(as_text(**reply)) : "read failed: " + reply.error().message);
                });
            });
        });
    }
    await(f);
    std::sort(replies.begin(), replies.end());
    std::vector<std::string> want;
    for (int i = 0; i < k_requests; ++i) want.push_back(std::to_string(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(replies, want);
    EXPECT_EQ(server.sessions.load(), 1);
}

// A body left unfinished arrives whole while the writer keeps its handle;
// letting the last handle go abandons the stream, and the reader hears so.
TEST(Transport, AHalfSentBodyArrivesWhileItsHandleIsKept) {
    Runner run;
    auto fd = bind_udp("127.0.0.1", 0);
    ASSERT_TRUE(fd);
    auto server = *Server::open(run.io, *fd, test_identity());
    constexpr std::size_t k_body = 256 * 1024;  // many times the first flight
    struct Reading {
        std::atomic<std::size_t> got{0};
        std::promise<void> whole, ended;
        std::atomic<bool> ended_ok{false};
        std::function<void(Stream)> read;
    } reading;
    reading.read = [&reading](Stream s) {
        s.read(1 << 16, [&reading, s](Result<Chunk> chunk) {
            if (!chunk || chunk->fin) {
                reading.ended_ok = chunk.has_value();
                return reading.ended.set_value();
            }
            const std::size_t before = reading.got.fetch_add(chunk->data.size());
            if (before < k_body && before + chunk->data.size() >= k_body) reading.whole.set_value();
            reading.read(s);
        });
    };
    on_first_stream(server, [&reading](Stream s) { reading.read(s); });
    auto client = open_session(run.io, "https://127.0.0.1:" + std::to_string(server.local_port()) + "/any");
    ASSERT_TRUE(client) << client.error().message;
    std::promise<Stream> opened;
    auto opened_future = opened.get_future();
    client->open_stream([&opened](Result<Stream> s) {
        ASSERT_TRUE(s);
        s->write(Bytes(k_body, 'h'), [](Result<void>) {});
        opened.set_value(*s);
    });
    std::optional<Stream> kept = await(opened_future);
    auto whole = reading.whole.get_future();
    await(whole);
    EXPECT_EQ(reading.got.load(), k_body);
    kept.reset();  // the last handle: the unfinished stream is abandoned
    auto ended = reading.ended.get_future();
    await(ended);
    EXPECT_FALSE(reading.ended_ok.load());
    EXPECT_EQ(reading.got.load(), k_body);
    server.close();
}

// What was received is taken at once, piece by piece, inside a read's
// callback; from any other thread `read_ready` gives nothing, and the
// reader goes back to `read`.
TEST(Transport, BytesAlreadyReceivedAreTakenAtOnceInAReadsCallback) {
    Runner run;
    auto fd = bind_udp("127.0.0.1", 0);
    ASSERT_TRUE(fd);
    auto server = *Server::open(run.io, *fd, test_identity());
    Bytes body(1024 * 1024);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
    struct Reading {
        Bytes got;
        std::size_t ready_pieces = 0;
        std::size_t largest = 0;
        std::promise<Stream> opened;
        std::promise<bool> ended;  // true: the end came, nothing failed
        std::function<void(Stream)> read;
    } reading;
    // Reads of one byte leave the rest of each datagram waiting for `read_ready`.
    reading.read = [&reading](Stream s) {
        s.read(1, [&reading, s](Result<Chunk> chunk) mutable {
            if (!chunk) return reading.ended.set_value(false);
            reading.got.insert(reading.got.end(), chunk->data.begin(), chunk->data.end());
            bool fin = chunk->fin;
            while (!fin) {
                auto more = s.read_ready(4096);
                if (!more) break;
                ++reading.ready_pieces;
                reading.largest = std::max(reading.largest, more->data.size());
                reading.got.insert(reading.got.end(), more->data.begin(), more->data.end());
                fin = more->fin;
            }
            if (fin) return reading.ended.set_value(true);
            reading.read(s);
        });
    };
    on_first_stream(server, [&reading](Stream s) {
        reading.opened.set_value(s);
        reading.read(s);
    });
    auto client = open_session(run.io, "https://127.0.0.1:" + std::to_string(server.local_port()) + "/any");
    ASSERT_TRUE(client) << client.error().message;
    std::promise<Stream> sending;  // kept until the end: its last handle going would abandon it
    client->open_stream([&body, &sending](Result<Stream> s) {
        ASSERT_TRUE(s);
        s->write(body, [s = *s](Result<void>) mutable { s.finish(); });
        sending.set_value(*s);
    });
    auto sent = sending.get_future();
    const Stream kept = await(sent);
    auto opened = reading.opened.get_future();
    Stream at_server = await(opened);
    EXPECT_FALSE(at_server.read_ready(4096)) << "off the connection's strand";
    auto ended = reading.ended.get_future();
    EXPECT_TRUE(await(ended));
    EXPECT_EQ(reading.got, body);
    EXPECT_GT(reading.ready_pieces, 0u);
    EXPECT_LE(reading.largest, 4096u);
    server.close();
}

// A server that ends without a word (its datagrams stop both ways): a
// request waiting on it fails once its probes go unanswered, long before
// the idle time-out, and the session then reads as closed.
TEST(Transport, AServerThatStopsAnsweringEndsTheConnectionBeforeItsIdleTime) {
    Runner run;
    EchoServer server(run.io, "127.0.0.1");
    CutRelay relay(server.server.local_port());
    auto session = open_session(run.io, "https://127.0.0.1:" + std::to_string(relay.port()) + "/served");
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_EQ(ask(*session, to_bytes("before")), "6");
    std::promise<Error> ended;
    auto ended_future = ended.get_future();
    session->on_closed([&ended](Error e) { ended.set_value(std::move(e)); });

    relay.cut();
    const auto asked_at = std::chrono::steady_clock::now();
    auto after = ask(*session, to_bytes("after"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "connection lost: the peer stopped answering");
    // Far short of the 60 s idle time (`await` gives up at 30 s).
    EXPECT_LT(std::chrono::steady_clock::now() - asked_at, std::chrono::seconds(30));
    EXPECT_EQ(await(ended_future).message, "connection lost: the peer stopped answering");
    EXPECT_TRUE(session->closed());
}

TEST(Transport, UnservedPathWrongPinAndJunkLeaveTheServerServing) {
    Runner run;
    EchoServer server(run.io, "127.0.0.1");
    auto unserved = open_session(run.io, server.url("127.0.0.1", "/other"));
    ASSERT_FALSE(unserved);
    EXPECT_EQ(unserved.error().message, "the session was refused with status 404");
    EXPECT_EQ(unserved.error().kind, ErrorKind::not_found);
    // Only a 404 says "not served here"; "not yet" is a plain failure.
    auto later = open_session(run.io, server.url("127.0.0.1", "/later"));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "the session was refused with status 503");
    EXPECT_EQ(later.error().kind, ErrorKind::unavailable);

    CertHash wrong = test_pin();
    wrong[31] ^= 0x80;
    auto refused = open_session(run.io, server.url("127.0.0.1"), wrong);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("handshake failed"), std::string::npos) << refused.error().message;

    // Junk datagrams of every size, some looking like QUIC long headers.
    const int fd = *bind_udp("127.0.0.1", 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.server.local_port());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::mt19937 random(11);
    for (int i = 0; i < 300; ++i) {
        Bytes junk(static_cast<std::size_t>(random() % 1500 + 1));
        for (auto& b : junk) b = static_cast<std::uint8_t>(random());
        if (i % 3 == 0) junk[0] = 0xc0;  // long header, version 1
        if (i % 3 == 0 && junk.size() > 5) junk[1] = junk[2] = junk[3] = 0, junk[4] = 1;
        sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);

    auto session = open_session(run.io, server.url("127.0.0.1"));
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(*ask(*session, to_bytes("after")), "5");
}

// A client's first datagram of a QUIC version the server does not speak is
// answered with a Version Negotiation packet naming version 1, addressed
// back to the client's ids; a short one is not answered, so that a spoofed
// sender cannot make the server send more than it sent.
TEST(Transport, AnUnknownVersionGetsVersionNegotiation) {
    Runner run;
    EchoServer server(run.io, "127.0.0.1");
    const int fd = *bind_udp("127.0.0.1", 0);  // non-blocking: the answer is waited for by poll
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.server.local_port());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const Bytes dcid(8, 0xd1), short_scid(5, 0x11);
    Bytes scid;
    // A long header of version 0x1a2a3a4a (one of the reserved ones), the
    // ids, then padding.
    auto first = [&](std::size_t size) {
        Bytes packet(size, 0);
        const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a};
        std::copy(std::begin(head), std::end(head), packet.begin());
        std::size_t at = 5;
        packet[at++] = static_cast<std::uint8_t>(dcid.size());
        for (const auto b : dcid) packet[at++] = b;
        packet[at++] = static_cast<std::uint8_t>(scid.size());
        for (const auto b : scid) packet[at++] = b;
        return packet;
    };
    // Too short: dropped. Then a full one from another source id; the
    // server reads them in order, so the first answer must be the second's.
    for (const std::size_t size : {std::size_t(600), std::size_t(1200)}) {
        scid = size < 1200 ? short_scid : Bytes(5, 0x5c);
        const Bytes packet = first(size);
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::uint8_t answer[1500];
    pollfd readable{fd, POLLIN, 0};
    const auto n = poll(&readable, 1, 30'000) == 1 ? recv(fd, answer, sizeof answer, 0) : -1;
    ::close(fd);
    ASSERT_GT(n, 0) << "no Version Negotiation packet";
    const Bytes got(answer, answer + n);
    ASSERT_GE(got.size(), 1u + 4 + 1 + scid.size() + 1 + dcid.size() + 4);
    EXPECT_NE(got[0] & 0x80, 0);  // long header
    EXPECT_EQ(Bytes(got.begin() + 1, got.begin() + 5), Bytes(4, 0));  // version 0: negotiation
    std::size_t at = 5;
    ASSERT_EQ(got[at], scid.size());
    EXPECT_EQ(Bytes(got.begin() + 6, got.begin() + 6 + 5), scid);
    at = 6 + scid.size();
    ASSERT_EQ(got[at], dcid.size());
    EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(at + 1),
                    got.begin() + static_cast<std::ptrdiff_t>(at + 1 + dcid.size())),
              dcid);
    at += 1 + dcid.size();
    bool names_v1 = false;
    for (; at + 4 <= got.size(); at += 4) names_v1 |= Bytes(got.begin() + static_cast<std::ptrdiff_t>(at),
                                                            got.begin() + static_cast<std::ptrdiff_t>(at + 4)) ==
                                                      Bytes{0, 0, 0, 1};
    EXPECT_TRUE(names_v1);
    // The server goes on serving.
    auto session = open_session(run.io, server.url("127.0.0.1"));
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(*ask(*session, to_bytes("after")), "5");
}

// Whether a session's connection has ended reads without waiting, on
// either side of a close.
TEST(Transport, AClosedSessionSaysSoWithoutWaiting) {
    Runner run;
    EchoServer server(run.io, "127.0.0.1");
    auto session = open_session(run.io, server.url("127.0.0.1"));
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_FALSE(session->closed());
    EXPECT_EQ(*ask(*session, to_bytes("x")), "1");
    EXPECT_FALSE(session->closed());
    std::promise<void> ended;
    auto f = ended.get_future();
    session->on_closed([&ended](Error) { ended.set_value(); });
    session->close(0, "done");
    await(f);
    EXPECT_TRUE(session->closed());
}

TEST(Transport, ConnectionLimitsRefuseTheOneOver) {
    struct Case {
        const char* what;
        ServerOptions options;
        int admitted;
    };
    std::atomic<std::uint64_t> frozen{5'000'000'000};
    auto clock = [&frozen] { return frozen.load(); };
    const std::vector<Case> cases = {
        {"per address", ServerOptions{k_max_connections, 2, 100, clock}, 2},
        {"in total", ServerOptions{3, 100, 100, clock}, 3},
        {"handshakes per second", ServerOptions{100, 100, 4, clock}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Runner run;
        EchoServer server(run.io, "127.0.0.1", c.options);
        std::vector<Session> open;
        for (int i = 0; i < c.admitted; ++i) {
            auto s = open_session(run.io, server.url("127.0.0.1"));
            ASSERT_TRUE(s) << s.error().message;
            open.push_back(*s);
        }
        auto over = open_session(run.io, server.url("127.0.0.1"));
        ASSERT_FALSE(over);
        EXPECT_NE(over.error().message.find("closed by peer"), std::string::npos) << over.error().message;
        // The ones admitted are served all the same.
        EXPECT_EQ(*ask(open.front(), to_bytes("ok")), "2");
    }
}

}  // namespace
}  // namespace tarnwick::net::transport_test
