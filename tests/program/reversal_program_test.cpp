// Connection reversal against a real program: a device whose connection
// to the program's door runs through a relay asks to be hailed back, and
// the program opens a connection of its own to that device's direct way
// from the space's door rows; a device on a direct connection offers it
// back with a proof of its own door, which only a proof for this door
// gets kept.

#include <gtest/gtest.h>

#include <future>

#include "daemon/rows/row_writes.hpp"
#include "door/cert.hpp"
#include "net/net_test_util.hpp"
#include "peer/held.hpp"
#include "peer/marks.hpp"
#include "peer/reversal.hpp"
#include "peer/streams.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::reversal_program_test {
namespace {

// A door of this test's own, which records the spaces sessions ask for.
class ListeningDoor {
public:
    explicit ListeningDoor(boost::asio::io_context& io) {
        auto fd = net::bind_udp("127.0.0.1", 0);
        EXPECT_TRUE(fd);
        auto server = net::Server::open(io, *fd, net::test::test_identity());
        EXPECT_TRUE(server);
        server_ = *server;
        next();
    }
    ~ListeningDoor() { server_.close(); }
    std::uint16_t port() const { return server_.local_port(); }
    // The path of the first session asked for.
    std::string first_path() { return net::test::await(asked_future_); }

private:
    void next() {
        server_.next_connection([this](Result<net::Incoming> incoming) {
            if (!incoming) return;
            incoming->session_request([this, incoming = *incoming](Result<net::SessionRequest> request) {
                if (!request || said_) return;
                said_ = true;
                asked_.set_value(request->path());
                request->refuse(404);
            });
            next();
        });
    }

    net::Server server_;
    std::promise<std::string> asked_;
    std::future<std::string> asked_future_ = asked_.get_future();
    bool said_ = false;
};

class ReversalProgram : public TwoDaemons {
protected:
    // A's person's other device: its door row in the space names a way to
    // its door at `port` with the test certificate's hash.
    std::string device_door(std::uint16_t port) {
        const std::string hash = door::hash_text(net::test::test_pin());
        const std::string url = "wt://127.0.0.1:" + std::to_string(port) + "/" + address + "#" + hash;
        on_owner([&](daemon::Daemon& d) {
            auto wrote = daemon::write_row(d, address, "door/" + a.person + "#laptop", R"({"url":")" + url + R"("})");
            ASSERT_TRUE(wrote) << wrote.error().message;
        });
        return hash;
    }
    // A connection held here to A's door, made by one request.
    std::shared_ptr<peer::wt::Held> held_to_a() {
        EXPECT_TRUE(peer::wt::request(way(a), address, *cap, "CAP.CURRENT", ""));
        return peer::wt::held_under(peer::wt::device_of(way(a)));
    }
    std::pair<std::uint16_t, std::string> say(const std::shared_ptr<peer::wt::Held>& on, const std::string& line,
                                              std::string body) {
        std::promise<peer::PeerResult<peer::Reply>> said;
        auto future = said.get_future();
        peer::wt::Line(on).say(line, std::move(body), [&said](auto reply) { said.set_value(std::move(reply)); });
        auto reply = net::test::await(future);
        if (!reply) return {0, reply.error().message()};
        return {reply->status, reply->body};
    }
};

TEST_F(ReversalProgram, ADeviceBehindARelayIsHailedBackOnItsDirectWay) {
    ASSERT_NO_FATAL_FAILURE(own());
    peer::run_on(client.io);
    ListeningDoor laptop(client.io);
    const std::string hash = device_door(laptop.port());
    ASSERT_NO_FATAL_FAILURE(start(a));

    // This device reaches A's door only through a relay, as far as it knows.
    peer::wt::note_relay("127.0.0.1:" + std::to_string(door_port(a)));
    const auto on = held_to_a();
    ASSERT_TRUE(on);
    ASSERT_TRUE(on->relayed);
    EXPECT_EQ(say(on, peer::wt::offer_line(true, hash), ""), std::make_pair(std::uint16_t{200}, std::string()));
    // A opens a connection of its own to the direct way, for the space.
    EXPECT_EQ(laptop.first_path(), "/" + address) << a.running->err();
    stop(a);
}

TEST_F(ReversalProgram, ADirectConnectionIsKeptOnlyWithAProofForThatDoor) {
    ASSERT_NO_FATAL_FAILURE(own());
    ASSERT_NO_FATAL_FAILURE(start(a));
    peer::run_on(client.io);
    const auto on = held_to_a();
    ASSERT_TRUE(on);
    const auto mine = door::KeptCert::mint({"127.0.0.1"});
    ASSERT_TRUE(mine);
    const std::string a_hash = door::hash_text(a.pin);
    const std::pair<std::uint16_t, std::string> refused{403, "that door's certificate did not prove itself here"};
    EXPECT_EQ(say(on, "DOOR.BACK", *door::prove_back(*mine, std::string(43, 'x'), door::now_secs())), refused);
    EXPECT_EQ(say(on, "DOOR.BACK", "{}"), refused);
    EXPECT_EQ(say(on, "DOOR.BACK", *door::prove_back(*mine, a_hash, door::now_secs())),
              std::make_pair(std::uint16_t{200}, std::string()));
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::reversal_program_test
