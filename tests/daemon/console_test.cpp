// Colour only on a terminal, and systemd's status line to a path or an
// abstract socket, quietly nowhere when nothing listens.

#include "daemon/console.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"

namespace tarnwick::daemon::console_test {
namespace {

using testing::ScopedEnv;

// A datagram socket bound at `name` (a leading NUL makes it abstract).
struct Listening {
    // Opened as a member initialiser, so the descriptor exists before the constructor body binds
    // it; the destructor closes it.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    explicit Listening(const std::string& name) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies by length, not as a C string, so a leading NUL survives. The zeroed addr ends a
        // path name, and the bind length counts that NUL for a path but not for an abstract name,
        // where every counted byte is part of the name.
        std::memcpy(addr.sun_path, name.data(), name.size());
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '\0' ? 0 : 1)));
    }
    ~Listening() { ::close(fd); }
    std::string next() {
        char buffer[256];
        // MSG_DONTWAIT makes an empty queue read as "" instead of hanging the test; one call takes
        // one datagram.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
};

TEST(Console, NoColourOffATerminal) {
    if (::isatty(STDOUT_FILENO)) GTEST_SKIP() << "this machine: standard output is a terminal here";
    EXPECT_EQ(console::ok("done"), "done");
    EXPECT_EQ(console::accent("name"), "name");
    // Holds only for milliseconds since the Unix epoch: a count in seconds, divided again by 1000,
    // would fall far short.
    EXPECT_GT(clock::now_ms() / 1000, 1'600'000'000u);
}

TEST(Notify, StatusLines) {
    testing::TempFolder t;
    {
        ScopedEnv none("NOTIFY_SOCKET", nullptr);
        notify::status("nothing to send to");
    }
    const std::string path = (t.path() / "notify").string();
    Listening at_path(path);
    {
        ScopedEnv to("NOTIFY_SOCKET", path.c_str());
        notify::status("up");
    }
    EXPECT_EQ(at_path.next(), "STATUS=up\n");

    const std::string name = "tarnwick-test-" + std::to_string(::getpid());
    // The process id keeps parallel runs apart, since an abstract name is not confined to the
    // temporary folder. The variable spells the leading NUL as "@", because an environment value
    // cannot hold a NUL.
    Listening abstract(std::string(1, '\0') + name);
    {
        ScopedEnv to("NOTIFY_SOCKET", ("@" + name).c_str());
        notify::status("tapping");
    }
    EXPECT_EQ(abstract.next(), "STATUS=tapping\n");

    ScopedEnv nowhere("NOTIFY_SOCKET", (t.path() / "nobody").c_str());
    notify::status("lost");  // returns quietly
}

}  // namespace
}  // namespace tarnwick::daemon::console_test
