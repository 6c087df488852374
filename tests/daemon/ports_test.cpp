// The local port check: the first port that answers, and 30 s of memory.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "daemon/caches.hpp"
#include "daemon/ports.hpp"
#include "daemon/runtime.hpp"
#include "daemon_fixture.hpp"

namespace tarnwick::daemon::ports_test {
namespace {

// A port that listens, and one that was just closed (nothing listens).
struct TwoPorts {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t open = 0;
    std::uint16_t closed = 0;
    TwoPorts() {
        open = bind_any(fd);
        ::listen(fd, 4);
        const int other = ::socket(AF_INET, SOCK_STREAM, 0);
        // The number comes from a socket that is bound but never listens, so once it is closed a
        // connection to it is refused.
        closed = bind_any(other);
        ::close(other);
    }
    ~TwoPorts() { ::close(fd); }
    // Port 0, left by the zeroed address, makes the kernel pick a free port; getsockname then
    // reads back which one.
    static std::uint16_t bind_any(int s) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
};

class PortCheck : public testing::DaemonTest {};

TEST_F(PortCheck, FirstAnsweringPortAndTheCache) {
    const auto d = make();
    TwoPorts ports;
    Runtime runtime(2, 2);
    std::promise<bool> answer;
    // The call runs as a task of the runtime, and the promise carries its answer back to the
    // waiting test thread.
    runtime.post([&] { answering(*d, {ports.closed, ports.open}, [&](bool yes) { answer.set_value(yes); }); });
    EXPECT_TRUE(answer.get_future().get());
    auto& cache = *d->caches().answering;
    // The closed port is listed first, so it is tried before the open one, and its failure is
    // remembered too.
    EXPECT_EQ(cache.get(ports.closed), false);
    EXPECT_EQ(cache.get(ports.open), true);

    ::close(ports.fd);  // nothing answers now, but the cache still says so
    // Keeps the destructor from closing this descriptor number again, which may belong to
    // something else by then.
    ports.fd = -1;
    EXPECT_TRUE(probe_ports(cache, {ports.closed, ports.open}));
    clock.advance(std::chrono::seconds(30));
    EXPECT_FALSE(probe_ports(cache, {ports.closed, ports.open})) << "after 30 s the ports are tried again";

    // Turns true only if the callback has run with false by the time the call returns.
    bool called = false;
    answering(*d, {}, [&](bool yes) { called = !yes; });
    EXPECT_TRUE(called) << "an empty list is false at once";
}

}  // namespace
}  // namespace tarnwick::daemon::ports_test
