#pragma once
// A client of a daemon's real door over QUIC: connects to a space's path
// with the door's certificate pinned and sends one request per stream.

#include <future>
#include <memory>
#include <string>

#include "daemon/daemon.hpp"
#include "door/cert.hpp"
#include "net/net_test_util.hpp"
#include "net/transport.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing {

class DoorClient {
public:
    // The certificate hash the daemon's door keeps in its vault.
    static net::CertHash pin(daemon::Daemon& daemon) {
        auto kept = door::KeptCert::from_json(*daemon.vault().get_str("door_cert"));
        EXPECT_TRUE(kept);
        return kept->identity()->second;
    }

    Result<net::Session> connect(daemon::Daemon& daemon, std::uint16_t port, const std::string& path) {
        std::promise<Result<net::Session>> p;
        auto f = p.get_future();
        net::connect(client.io, "https://127.0.0.1:" + std::to_string(port) + path, net::ClientOptions{pin(daemon)},
                     [&p](Result<net::Session> s) { p.set_value(std::move(s)); });
        return net::test::await(f);
    }

    // The whole reply to one request, or the transport's error text.
    static std::string ask(net::Session session, const std::string& request) {
        return net::test::ask(std::move(session), request);
    }

    net::test::Runner client;
};

}  // namespace tarnwick::testing
