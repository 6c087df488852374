// The loopback capture that the programs' wire checks rest on: it finds a
// text that was sent, in either address family, inside a segmented send
// and cut between two TCP segments, keeps each datagram once, keeps only
// the ports it was given, and finds no text that was never sent.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "loopback_capture.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace tarnwick::testing::loopback_capture_test {
namespace {

// A bound UDP socket on a loopback address.
struct Udp {
    explicit Udp(int family) : family(family) {
        fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage at{};
        socklen_t size = fill(at, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0) return;
        size = sizeof at;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(at).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(at).sin6_port);
    }
    ~Udp() {
        if (fd >= 0) ::close(fd);
    }
    socklen_t fill(sockaddr_storage& at, std::uint16_t to) const {
        if (family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(at);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4.sin_port = htons(to);
            return sizeof v4;
        }
        auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(to);
        return sizeof v6;
    }
    bool send_to(const Udp& other, const std::string& bytes) const {
        sockaddr_storage at{};
        const socklen_t size = fill(at, other.port);
        return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&at), size) ==
               static_cast<ssize_t>(bytes.size());
    }
    int family;
    int fd = -1;
    std::uint16_t port = 0;
};

struct Case {
    const char* name;
    int family;
    int segment;  // segmentation offload's segment size; 0: a plain send
};

class LoopbackCaptureCase : public ::testing::TestWithParam<Case> {};

TEST_P(LoopbackCaptureCase, FindsWhatWasSentAndNothingElse) {
    const Case c = GetParam();
    Udp from(c.family), to(c.family);
    if (from.port == 0 || to.port == 0) GTEST_SKIP() << "this machine: " << c.name << ": no loopback socket of this family here";
    LoopbackCapture capture({to.port});
    if (capture.denied()) GTEST_SKIP() << "this machine: " << capture.why();
    ASSERT_TRUE(capture.capturing()) << capture.why();

    const std::string sent = unguessable_text();
    const std::string never = unguessable_text();
    std::string bytes = "before " + sent + " after";
    if (c.segment > 0) {
        // The text in the last of three segments.
        ASSERT_EQ(::setsockopt(from.fd, SOL_UDP, UDP_SEGMENT, &c.segment, sizeof c.segment), 0) << std::strerror(errno);
        bytes = std::string(static_cast<std::size_t>(c.segment) * 2 + 10, 'x') + sent;
    }
    // A datagram between ports it does not keep, holding the text too.
    Udp other_from(c.family), other_to(c.family);
    ASSERT_TRUE(other_from.send_to(other_to, "elsewhere " + never));
    ASSERT_TRUE(from.send_to(to, bytes));
    // Stopped at once: what was sent before the stop is read.
    capture.stop();

    EXPECT_TRUE(capture.holds(sent)) << c.name;
    EXPECT_FALSE(capture.holds(never)) << c.name << ": kept a datagram of other ports";
    EXPECT_FALSE(capture.holds(unguessable_text())) << c.name;
    ASSERT_EQ(capture.datagrams(), 1u) << c.name << ": each datagram kept once";
    const auto kept = capture.kept().front();
    EXPECT_EQ(kept.from_port, from.port);
    EXPECT_EQ(kept.to_port, to.port);
    EXPECT_EQ(kept.payload, bytes);
    EXPECT_EQ(capture.dropped(), 0u);
    EXPECT_EQ(capture.truncated(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sends, LoopbackCaptureCase,
                         ::testing::Values(Case{"ipv4", AF_INET, 0}, Case{"ipv6", AF_INET6, 0},
                                           Case{"ipv4_segmented", AF_INET, 1200}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoopbackCapture, KeepsEveryPortWhenGivenNoneAndAPortAddedLater) {
    Udp from(AF_INET), to(AF_INET), later(AF_INET);
    ASSERT_NE(later.port, 0);
    LoopbackCapture everything;
    if (everything.denied()) GTEST_SKIP() << "this machine: " << everything.why();
    ASSERT_TRUE(everything.capturing()) << everything.why();
    LoopbackCapture some({to.port});
    ASSERT_TRUE(some.capturing()) << some.why();
    const std::string first = unguessable_text(), second = unguessable_text();
    ASSERT_TRUE(from.send_to(to, first));
    some.keep_port(later.port);
    ASSERT_TRUE(from.send_to(later, second));
    everything.stop();
    some.stop();
    for (const auto* capture : {&everything, &some}) {
        // Taking every port, the kernel queues all of loopback's traffic;
        // when other work floods it past the buffer, the capture says so by
        // its drops and cannot answer for what it missed.
        if (capture == &everything && everything.dropped() != 0) continue;
        EXPECT_TRUE(capture->holds(first));
        EXPECT_TRUE(capture->holds(second));
    }
    EXPECT_EQ(some.datagrams(), 2u);
    EXPECT_GE(everything.datagrams(), 2u);
}

TEST(LoopbackCapture, FindsATextCutBetweenTcpSegments) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), size), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
    LoopbackCapture capture({ntohs(at.sin_port)});
    if (capture.denied()) GTEST_SKIP() << "this machine: " << capture.why();
    ASSERT_TRUE(capture.capturing()) << capture.why();

    const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
    ASSERT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const int taken = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(taken, 0);
    const std::string sent = unguessable_text();
    const std::string halves[] = {"head " + sent.substr(0, 10), sent.substr(10) + " tail"};
    std::string got;
    for (const auto& half : halves) {
        // Each half read before the next is written: two segments.
        ASSERT_EQ(::send(sender, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
        char buffer[256];
        std::size_t want = got.size() + half.size();
        while (got.size() < want) {
            const ssize_t n = ::recv(taken, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    capture.stop();
    ::close(taken);
    ::close(sender);
    ::close(listener);

    EXPECT_EQ(got, halves[0] + halves[1]);
    EXPECT_EQ(capture.datagrams(LoopbackCapture::Carries::tcp), 2u) << "acknowledgements alone are not kept";
    EXPECT_EQ(capture.datagrams(LoopbackCapture::Carries::udp), 0u);
    EXPECT_TRUE(capture.holds(sent));
    EXPECT_FALSE(capture.holds(unguessable_text()));
}

}  // namespace
}  // namespace tarnwick::testing::loopback_capture_test
