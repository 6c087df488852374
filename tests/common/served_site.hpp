#pragma once
// The local web server of a test daemon on a loopback port, with one space
// served by the daemon's door under "space" (open tier, the key of 1s its
// capability key) and a viewer, "did:dht:vi", signed in: what the tests of
// the sealed envelope route stand on, from the web side and the peer side.
// Header-only: the test programs that include it link the web server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon/daemon_fixture.hpp"
#include "daemon/door_here.hpp"
#include "daemon/runtime.hpp"
#include "sealing.hpp"
#include "web/server.hpp"
#include "web/site.hpp"

namespace tarnwick::testing {

class ServedSite : public DaemonTest {
protected:
    void SetUp() override {
        d = make();
        ASSERT_TRUE(d);
        runtime = std::make_unique<daemon::Runtime>(2, 2);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(fd, 16), 0);
        socklen_t size = sizeof at;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
        port = ntohs(at.sin_port);
        auto started = web::start_server(
            *runtime, web::full_router(d, web::runtime_after(*runtime), web::runtime_blocking(*runtime)), fd,
            web::Listener::loopback, identity());
        ASSERT_TRUE(started);
        server = *started;
        raise();
    }
    void TearDown() override {
        if (server) {
            server->stop();
            EXPECT_TRUE(server->drained(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        }
        runtime.reset();
        if (d) (void)daemon::unserve_live(*d, "space");
    }

    // The server speaks TLS under this identity when one is given.
    virtual std::optional<web::TlsIdentity> identity() { return std::nullopt; }

    std::shared_ptr<daemon::Daemon> d;
    std::unique_ptr<daemon::Runtime> runtime;
    std::shared_ptr<web::WebServer> server;
    std::uint16_t port = 0;
    std::shared_ptr<door::LiveSpace> live;
    std::string viewer;  // the viewer's session token

private:
    void raise() {
        const std::filesystem::path folder = temp() / "live" / "space";
        std::filesystem::create_directories(folder / "_meta");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        auto access = std::make_unique<door::Access>(
            space::Tier::open, roles::MemberList{{roles::Member{"did:dht:vi", roles::Role::viewer, ""}}}, key_of(1));
        live = std::make_shared<door::LiveSpace>("space", "door", d->user_did(), folder, space::Space{},
                                                 std::make_shared<door::RowStore>(std::move(*rows)), std::move(access),
                                                 daemon::daemon_link(*d), key_of(1));
        viewer = live->access->new_device_session("did:dht:vi", "did:dht:vi", std::nullopt);
        daemon::serve_live(*d, live);
    }
};

}  // namespace tarnwick::testing
