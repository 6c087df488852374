// Every visitor relayed by a reflector reaches the endpoint from the one
// loopback address of the shims: the endpoint's limits per address must
// count each shim's port apart, or one busy visitor would shut out the rest.

#include <gtest/gtest.h>

#include <future>

#include "net/reflect.hpp"
#include "net/transport.hpp"
#include "net_test_util.hpp"
#include "test_reflector.hpp"

namespace tarnwick::net::reflect::reflect_limits_test {
namespace {

using namespace std::chrono_literals;
using test::Ear;
using test::Heard;

// Accepts every session, whatever its path.
void accept_all(Server server) {
    server.next_connection([server](Result<Incoming> incoming) {
        if (!incoming) return;
        accept_all(server);
        incoming->session_request([](Result<SessionRequest> request) {
            if (request) (void)request->accept();
        });
    });
}

Result<Session> open_at(boost::asio::io_context& io, std::uint16_t port) {
    std::promise<Result<Session>> p;
    auto f = p.get_future();
    connect(io, "https://127.0.0.1:" + std::to_string(port) + "/any", ClientOptions{test::test_pin()},
            [&p](Result<Session> s) { p.set_value(std::move(s)); });
    return test::await(f);
}

TEST(ReflectLimits, EachRelayedVisitorHasALimitOfItsOwn) {
    test::Runner run;
    auto fd = bind_udp("127.0.0.1", 0);
    ASSERT_TRUE(fd);
    ServerOptions one_each;
    one_each.max_connections_per_address = 1;
    auto server = Server::open(run.io, *fd, test::test_identity(), one_each);
    ASSERT_TRUE(server);
    accept_all(*server);

    // The reflector: a flow per visitor of its relay port.
    Ear reflector, relay;
    auto to_link = std::make_shared<Locked<Address>>();
    auto flows = std::make_shared<Locked<std::map<std::string, std::uint32_t>>>();
    auto visitors = std::make_shared<Locked<std::map<std::uint32_t, Address>>>();
    reflector.answer([&relay, to_link, visitors](const Heard& h) -> std::vector<Bytes> {
        if (test::is_register(h)) {
            to_link->set(h.from);
            return {test::allocated(relay.address().port)};
        }
        const auto d = decode(h.bytes);
        if (d.relayed)
            if (auto at = visitors->with([&](auto& v) { return v.contains(d.relayed->flow) ? std::optional(v[d.relayed->flow]) : std::nullopt; }))
                relay.send(d.relayed->payload, *at);
        return {};
    });
    relay.answer([&reflector, to_link, flows, visitors](const Heard& h) -> std::vector<Bytes> {
        const auto id = flows->with([&](auto& f) {
            auto [it, made] = f.emplace(h.from.text(), static_cast<std::uint32_t>(f.size() + 1));
            return it->second;
        });
        visitors->with([&](auto& v) { v[id] = h.from; });
        reflector.send(frame(id, h.bytes), to_link->copy());
        return {};
    });
    std::promise<Result<Reflected>> attached;
    auto got = attached.get_future();
    Timing timing;
    timing.register_wait = 200ms;
    attach(run.io, "127.0.0.1", reflector.address(), Address::v4(127, 0, 0, 1, server->local_port()), timing,
           [&attached](Result<Reflected> r) { attached.set_value(std::move(r)); });
    auto link = test::await(got);
    ASSERT_TRUE(link);

    std::vector<Session> open;
    for (int i = 0; i < 3; ++i) {
        auto s = open_at(run.io, relay.address().port);
        ASSERT_TRUE(s) << "relayed visitor " << i << ": " << s.error().message;
        open.push_back(*s);
    }
    // Straight from loopback the one address holds its one connection.
    auto direct = open_at(run.io, server->local_port());
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_FALSE(open_at(run.io, server->local_port()));
    server->close();
}

}  // namespace
}  // namespace tarnwick::net::reflect::reflect_limits_test
