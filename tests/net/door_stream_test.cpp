// The door's way of reading a request stream, over real QUIC: the size
// limit, one byte past it, and a requester that stalls mid-body.

#include <boost/asio/steady_timer.hpp>

#include "door/line.hpp"
#include "door/reply.hpp"
#include "net_test_util.hpp"

namespace tarnwick::net::door_stream_test {
namespace {

using namespace test;

// One request stream's state, shared by the pending read, the timer and the reply write. Each of
// those callbacks holds the shared_ptr, so the object lives until the last of them has run.
// `answered` is what keeps the timeout and the reader from both replying.
struct Reading {
    Stream stream;
    door::RequestReader reader;
    boost::asio::steady_timer timer;
    bool answered = false;
    Reading(Stream s, boost::asio::io_context& io) : stream(std::move(s)), timer(io) {}
};

// The flag is set before the write starts, so that a read or timer callback that runs later sees
// that the reply is taken. The form must hold Bytes, since std::get throws on another alternative.
// The stream is finished only once the write has completed.
void answer(const std::shared_ptr<Reading>& r, const door::Reply& reply) {
    r->answered = true;
    std::string bytes = reply.header() + std::get<door::Reply::Bytes>(reply.form).body;
    r->stream.write(to_bytes(bytes), [r](Result<void>) { r->stream.finish(); });
}

// Reads of at most 4096 bytes, each waiting at most `wait` for data.
void read_request(const std::shared_ptr<Reading>& r, std::chrono::milliseconds wait) {
    // Setting a new expiry cancels the wait still pending, so the limit counts from the latest
    // read and not from the start of the request.
    r->timer.expires_after(wait);
    r->timer.async_wait([r](const boost::system::error_code& ec) {
        // A cancelled wait arrives here with an error code and is ignored; only a real expiry
        // answers.
        if (!ec && !r->answered) answer(r, door::RequestReader::timed_out());
    });
    r->stream.read(4096, [r, wait](Result<Chunk> chunk) {
        if (r->answered) return;
        r->timer.cancel();
        if (!chunk) return;
        r->reader.feed(as_text(chunk->data));
        // The next read re-arms the timer. What the reader makes of the bytes is looked at only
        // after the fin, by `finish`.
        if (!chunk->fin) return read_request(r, wait);
        auto request = std::move(r->reader).finish();
        if (auto* refused = std::get_if<door::Reply>(&request)) return answer(r, *refused);
        const auto& bytes = std::get<std::string>(request);
        answer(r, door::Reply::text(200, std::to_string(door::split_request(bytes).body.size())));
    });
}

TEST(DoorStreams, TheRequestLimitOneBytePastItAndAStall) {
    Runner run;
    auto fd = bind_udp("127.0.0.1", 0);
    ASSERT_TRUE(fd);
    auto server = *Server::open(run.io, *fd, test_identity());
    // Long enough that a loaded machine never pauses this long mid-body.
    const auto wait = std::chrono::milliseconds(2000);
    // A std::function, so that the lambda can call itself: each accept yields one stream, and the
    // next accept is posted before this stream is read.
    std::function<void(Session)> serve = [&](Session session) {
        session.accept_stream([&, session](Result<Stream> s) {
            if (!s) return;
            serve(session);
            read_request(std::make_shared<Reading>(*s, run.io), wait);
        });
    };
    server.next_connection([&](Result<Incoming> incoming) {
        ASSERT_TRUE(incoming);
        incoming->session_request([&](Result<SessionRequest> request) {
            ASSERT_TRUE(request);
            serve(request->accept());
        });
    });
    std::promise<Result<Session>> opened;
    auto f = opened.get_future();
    connect(run.io, "https://127.0.0.1:" + std::to_string(server.local_port()) + "/x", ClientOptions{test_pin()},
            [&](Result<Session> s) { opened.set_value(std::move(s)); });
    Session session = *await(f);

    auto ask = [&](std::size_t size, bool finish) {
        std::promise<std::string> p;
        auto reply = p.get_future();
        session.open_stream([&, size, finish](Result<Stream> s) {
            ASSERT_TRUE(s);
            auto body = std::make_shared<Bytes>(to_bytes("PUT x\n"));
            // The size counts the whole request, including the 6 bytes of "PUT x\n", so the body
            // proper is size - 6.
            body->resize(size, 'b');
            auto done = [&p, s = *s](Result<void>) {
                read_all(s, std::make_shared<Bytes>(),
                         [&p](Result<Body> r) { p.set_value(r ? std::string(as_text(**r)) : r.error().message); });
            };
            if (finish) return write_all(*s, body, 0, 1 << 20, done);
            s->write(*body, done);  // and never finishes
        });
        return await(reply);
    };
    // The server replies with the body's length as text, which is 7 digits long here.
    EXPECT_EQ(ask(door::k_max_request, true), "200 7 text/plain\n" + std::to_string(door::k_max_request - 6));
    EXPECT_EQ(ask(door::k_max_request + 1, true), "413 9 text/plain\ntoo large");
    // The 1000 bytes arrive but no fin does, so the timer answers after about two seconds.
    EXPECT_EQ(ask(1000, false), "408 26 text/plain\nthe request never finished");
    session.close(0, "");
    server.close();
}

}  // namespace
}  // namespace tarnwick::net::door_stream_test
