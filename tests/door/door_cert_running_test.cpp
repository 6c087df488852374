// Turning the door's certificate over on a running endpoint.

#include <unistd.h>

#include "door/door_cert.hpp"
#include "net/net_test_util.hpp"

namespace tarnwick::door::door_cert_running_test {
namespace {

using namespace net::test;

// Answers each stream with "ok" once its request has ended. It asks for the next stream before
// dealing with this one, so a slow request does not hold up the others, and it stops when
// accepting fails.
void serve(net::Session session) {
    session.accept_stream([session](Result<net::Stream> s) {
        if (!s) return;
        serve(session);
        // The callbacks carry their own handle to the stream, because a stream whose last handle
        // goes is abandoned. It is finished only after the write is done.
        read_all(*s, std::make_shared<Bytes>(), [s = *s](Result<Body>) mutable {
            s.write(to_bytes("ok"), [s](Result<void>) mutable { s.finish(); });
        });
    });
}

// Takes connections in the same way, asking for the next one first, and stops when the server
// gives an error.
void accept_all(net::Server server) {
    server.next_connection([server](Result<net::Incoming> in) {
        if (!in) return;
        accept_all(server);
        in->session_request([](Result<net::SessionRequest> r) {
            if (r) serve(r->accept());
        });
    });
}

// Turns the callback into a blocking call. The connection is made only if the server shows the
// certificate that `pin` names, so the result tells which certificate is being served.
Result<net::Session> open(Runner& run, std::uint16_t port, const net::CertHash& pin) {
    std::promise<Result<net::Session>> p;
    auto f = p.get_future();
    net::connect(run.io, "https://127.0.0.1:" + std::to_string(port) + "/s", net::ClientOptions{pin},
                 [&p](Result<net::Session> s) { p.set_value(std::move(s)); });
    return await(f);
}

std::string ask(net::Session session) {
    std::promise<std::string> p;
    auto f = p.get_future();
    session.open_stream([&p](Result<net::Stream> s) {
        if (!s) return p.set_value(s.error().message);
        // Nothing is sent, but the server answers only at the end of the request, so the stream
        // has to be finished before reading.
        s->finish();
        read_all(*s, std::make_shared<Bytes>(),
                 [&p](Result<Body> r) { p.set_value(r ? std::string(as_text(**r)) : r.error().message); });
    });
    return await(f);
}

TEST(DoorCertRunning, RotationServesNewHandshakesAndKeepsOldConnections) {
    Runner run;
    const std::vector<std::string> names = {"localhost", "127.0.0.1"};
    const KeptCert first = *KeptCert::mint(names);
    auto [identity, first_hash] = *first.identity();
    const int fd = *net::bind_udp("127.0.0.1", 0);
    // A second descriptor for the same bound socket, made before the server is given the first.
    // `DoorCert` keeps it, so a rotation can go on using the port.
    const int second_handle = ::dup(fd);
    auto server = *net::Server::open(run.io, fd, identity);
    accept_all(server);
    DoorCert cert(second_handle, server, first_hash, names, first);
    EXPECT_EQ(cert.hash(), first_hash);
    EXPECT_LE(cert.minted_ago(), 5u);

    // Opened under the first certificate and held through the rotation, to be used again at the
    // end.
    auto before = open(run, server.local_port(), first_hash);
    ASSERT_TRUE(before) << before.error().message;

    auto rotated = cert.rotate();
    ASSERT_TRUE(rotated) << rotated.error().message;
    EXPECT_NE(*rotated, first_hash);
    EXPECT_EQ(cert.hash(), *rotated);
    EXPECT_EQ(cert.kept().identity()->second, *rotated);
    EXPECT_NE(cert.kept().cert, first.cert);

    // The port is the same, but new handshakes now get the new certificate, so the old pin no
    // longer matches.
    EXPECT_FALSE(open(run, server.local_port(), first_hash));
    auto after = open(run, server.local_port(), *rotated);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(ask(*after), "ok");
    EXPECT_EQ(ask(*before), "ok");  // the connection made before goes on

    const auto proof = cert.prove_back("the other door");
    ASSERT_TRUE(proof);
    // Proofs made after the rotation must be signed with the new key and so name the new hash.
    EXPECT_EQ(back_proved(*proof, "the other door"), hash_text(*rotated));
    server.close();
}

}  // namespace
}  // namespace tarnwick::door::door_cert_running_test
