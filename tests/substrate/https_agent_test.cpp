// The outbound HTTPS agent's two time-outs: a connect limit that ends a
// call still connecting is told apart from the whole call's limit, against
// a listener that takes the TCP connection and never speaks TLS.

#include <gtest/gtest.h>

#include "silent_tcp.hpp"
#include "substrate/https_agent.hpp"
#include "test_relay.hpp"

namespace tarnwick::hail::https_agent_test {
namespace {

using namespace std::chrono_literals;

TEST(HttpsAgent, TheConnectLimitIsToldFromTheWholeTimeOut) {
    // The listener leaves the TLS handshake unanswered, so each call is still connecting when its
    // time runs out. This shows that the connect limit covers the handshake and not just the TCP
    // connection.
    struct Case {
        const char* what;
        std::chrono::milliseconds whole;
        std::optional<std::chrono::milliseconds> connect;
        bool connect_timed_out;
    };
    // The two limits in a row are far apart, 200 against 3000 ms and 300 against 4000 ms, so a
    // slow machine is unlikely to swap which one fires first. The three calls wait about 0.8
    // seconds in total.
    const Case cases[] = {
        {"connect limit first", 3000ms, 200ms, true},
        {"whole time-out first", 300ms, 4000ms, false},
        {"no connect limit", 300ms, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::SilentTcp silent;
        HttpCall call;
        call.method = "POST";
        call.url = silent.url();
        call.body = "x";
        call.time_out = c.whole;
        call.connect_time_out = c.connect;
        const auto got = https_agent(10).call(call);
        ASSERT_FALSE(got);
        // The error kind is the same whichever limit ends the call; only connect_timed_out tells
        // them apart.
        EXPECT_EQ(got.error().error.kind, ErrorKind::unavailable);
        EXPECT_EQ(got.error().connect_timed_out, c.connect_timed_out) << got.error().error.message;
    }
}

TEST(HttpsAgent, ErrorStatusesAreAnswersAndLongBodiesAreRefused) {
    testing::TestRelay server;
    server.script([](const testing::RelayRequest&) {
        return testing::RelayReply{503, std::string(100, 'b'), {}, {}, false};
    });
    HttpCall call;
    call.url = server.url() + "/x";
    auto got = https_agent(10).call(call);
    ASSERT_TRUE(got) << got.error().error.message;
    // A 503 is a successful call with that status; callers must look at the status themselves.
    EXPECT_EQ(got->status, 503);
    EXPECT_EQ(got->body.size(), 100u);
    // One byte below the size of the reply, so the call fails as a whole and does not return a
    // shortened body.
    call.max_body = 99;
    got = https_agent(10).call(call);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error.kind, ErrorKind::too_large);
    EXPECT_FALSE(got.error().connect_timed_out);
}

// Only https://, and http:// to 127.0.0.1, leave the agent: another scheme or
// plain http to any other name is refused before a connection is made.
TEST(HttpsAgent, AsksHttpsAndLoopbackHttpAlone) {
    testing::SilentTcp silent;
    // Cutting off the scheme and host leaves the port, so that each case can aim at the same
    // listener under another spelling.
    const std::string port = silent.url("").substr(std::string("https://127.0.0.1:").size());
    const struct {
        std::string url;
        std::string refusal;  // empty: asked
    } cases[] = {
        {"ftp://127.0.0.1:" + port + "/x", "ftp:// addresses are not asked: only https://, or http:// to 127.0.0.1"},
        {"file:///etc/passwd", "file:// addresses are not asked: only https://, or http:// to 127.0.0.1"},
        {"gopher://127.0.0.1:" + port + "/", "gopher:// addresses are not asked: only https://, or http:// to 127.0.0.1"},
        {"http://localhost:" + port + "/", "http:// addresses are not asked: only https://, or http:// to 127.0.0.1"},
        {"http://127.0.0.1.evil.example:" + port + "/", "http:// addresses are not asked: only https://, or http:// to 127.0.0.1"},
        {"http://127.0.0.1@localhost:" + port + "/", "http:// addresses are not asked: only https://, or http:// to 127.0.0.1"},
        {"HTTPS://127.0.0.1:" + port + "/", "HTTPS:// addresses are not asked: only https://, or http:// to 127.0.0.1"},
        {"127.0.0.1:" + port, "that is no address asked: only https://, or http:// to 127.0.0.1"},
        {"http://127.0.0.1:" + port + "/t", ""},
        {"https://127.0.0.1:" + port + "/t", ""},
    };
    // Connections expected so far. It grows by exactly one for each address that is asked, so a
    // second attempt by the agent would fail the comparison as well.
    std::size_t connected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpCall call;
        call.url = c.url;
        // Keeps the wait short for the two addresses that are asked.
        call.time_out = 300ms;
        const auto got = https_agent(10).call(call);
        // Every case fails here, so the error kind is what separates an unanswered call from a
        // refused one.
        ASSERT_FALSE(got) << "the silent listener answers nothing";
        if (c.refusal.empty()) {
            EXPECT_EQ(got.error().error.kind, ErrorKind::unavailable) << got.error().error.message;
            EXPECT_EQ(silent.connections(), ++connected) << "asked, so it connected";
        } else {
            EXPECT_EQ(got.error().error.kind, ErrorKind::invalid);
            EXPECT_EQ(got.error().error.message, c.refusal);
            EXPECT_EQ(silent.connections(), connected) << "refused before any connection";
        }
    }
}

}  // namespace
}  // namespace tarnwick::hail::https_agent_test
