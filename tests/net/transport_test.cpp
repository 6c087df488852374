#include <atomic>
#include <mutex>

#include "net_test_util.hpp"

namespace tarnwick::net {
namespace {

using namespace test;

// A server that accepts sessions at "/served" (404 elsewhere) and answers
// each request stream with "<n>" (the bytes it read), then ends the stream.
struct EchoServer {
    Server server;
    std::atomic<int> sessions{0};
    std::mutex mutex;
    std::vector<std::string> endings;  // how server sessions ended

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
                if (request->path() != "/served") return request->refuse(404);
                ++sessions;
                Session session = request->accept();
                session.on_closed([this](Error e) {
                    std::lock_guard lock(mutex);
                    endings.push_back(e.message);
                });
                serve(session);
            });
        });
    }

    static void serve(Session session) {
        session.accept_stream([session](Result<Stream> stream) {
            if (!stream) return;
            serve(session);
            read_all(*stream, std::make_shared<Bytes>(), [s = *stream](Result<Bytes> body) mutable {
                if (!body) return;
                const std::string reply = std::to_string(body->size());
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
            read_all(s, std::make_shared<Bytes>(), [&p](Result<Bytes> reply) {
                if (!reply) return p.set_value(std::unexpected(reply.error()));
                p.set_value(std::string(as_text(*reply)));
            });
        });
    });
    return await(f);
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

}  // namespace
}  // namespace tarnwick::net
