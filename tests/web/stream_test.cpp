// The change stream's life apart from its socket: the token first within
// 5 s, "*" then the notices filtered by grant, meter lines, and the end of
// the stream with its session.

#include <gtest/gtest.h>

#include "daemon/feed.hpp"
#include "diag/meter.hpp"
#include "web/stream.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::stream_test {
namespace {

// Drives stream sessions without a socket and checks what they send and when they close. A Wire
// takes the connection's place: the session gets two callbacks from it, one that stores each sent
// text and one that marks the close, both under one mutex. Time passes only when a test moves the
// clock or fires the hand timers, so limits and session checks run at a chosen moment. A test
// signs in with a token from token_for, sends notices through the daemon's feed and reads the
// result off the Wire. The grant filter and the origin check are called directly, with no session.
struct Wire {
    std::mutex mutex;
    std::vector<std::string> sent;
    bool closed = false;
    // Both callbacks keep a bare pointer to this Wire, so it must outlive any session that may
    // still send or close. The tests declare the Wire before the stream for that reason.
    StreamIo io() {
        return {[this](std::string text) {
                    std::lock_guard lock(mutex);
                    sent.push_back(std::move(text));
                },
                [this] {
                    std::lock_guard lock(mutex);
                    closed = true;
                }};
    }
    // Empties the list as it reads it, so each expectation sees only what came since the last
    // take.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }
};

class StreamTest : public testing::WebTest {
protected:
    std::shared_ptr<StreamSession> open(Wire& wire) {
        auto stream = std::make_shared<StreamSession>(*site, wire.io());
        stream->start();
        return stream;
    }
};

TEST_F(StreamTest, TheTokenFirstThenStarThenNoticesAsTheGrantMayRead) {
    const std::string token = token_for(testing::as(daemon::Grant::home));
    Wire wire;
    auto stream = open(wire);
    stream->on_message(true, token);
    EXPECT_EQ(wire.take(), std::vector<std::string>{"*"});
    // A second text after the sign-in must change nothing; the next take proves it, as it holds
    // the notices alone.
    stream->on_message(true, "ignored after the token");

    // With the home grant, the object under "spaces" passes whole, while "vault" and the array
    // under "list" shrink to their bare topic. An empty object still goes out as {}.
    daemon::changed(*d, "spaces");
    daemon::changed_with(*d, "vault", json::parse(R"({"seal":1})"));
    daemon::changed_with(*d, "spaces", json::parse(R"({"spaces/a":2})"));
    daemon::changed_with(*d, "list", json::parse(R"([1,2])"));
    daemon::changed_with(*d, "empty", json::object());
    d->meter().lines.send(R"({"cpu":1})");
    EXPECT_EQ(wire.take(), (std::vector<std::string>{"spaces", "vault", R"(spaces {"spaces/a":2})", "list",
                                                     "empty {}", R"(usage {"cpu":1})"}));
    EXPECT_FALSE(wire.closed);
}

TEST_F(StreamTest, ALocalPrincipalGetsVaultNoticesWhole) {
    EXPECT_EQ(notice_for(daemon::Principal{}, R"(vault {"seal":1})"), R"(vault {"seal":1})");
    EXPECT_EQ(notice_for(testing::as(daemon::Grant::manage), R"(vault {"seal":1})"), "vault");
    // A key with a broken percent escape and a body that is not JSON both leave an agent just the
    // topic; neither may throw.
    EXPECT_EQ(notice_for(testing::as(daemon::Grant::agent), R"(x {"a%ZZ":1})"), "x");
    EXPECT_EQ(notice_for(testing::as(daemon::Grant::agent), R"(x {bad)"), "x");
}

TEST_F(StreamTest, EveryNoticeReachesTheStreamInOrder) {
    const std::string token = token_for(daemon::Principal{});
    Wire wire;
    auto stream = open(wire);
    stream->on_message(true, token);
    // Drops the "*" of the sign-in, so the comparison starts at t0.
    wire.take();
    std::vector<std::string> expected;
    for (int i = 0; i < 70; ++i) {
        expected.push_back("t" + std::to_string(i));
        d->feed().changes.send(expected.back());
    }
    EXPECT_EQ(wire.take(), expected) << "more than the feed keeps, none lost";
}

struct BadStart {
    const char* name;
    std::function<void(StreamSession&, testing::HandTimers&, const std::string&)> act;
};

TEST_F(StreamTest, ABadOrLateSignInClosesWithoutAWord) {
    const std::string token = token_for(daemon::Principal{});
    // The first three cases carry a valid token, so what closes the stream is the timing, the
    // binary frame or the prefix, not the token.
    const BadStart cases[] = {
        {"late", [](StreamSession& s, testing::HandTimers& t, const std::string& tok) { t.fire(); s.on_message(true, tok); }},
        {"binary", [](StreamSession& s, testing::HandTimers&, const std::string& tok) { s.on_message(false, tok); }},
        {"bearer", [](StreamSession& s, testing::HandTimers&, const std::string& tok) { s.on_message(true, "Bearer " + tok); }},
        {"unknown", [](StreamSession& s, testing::HandTimers&, const std::string&) { s.on_message(true, std::string(64, '0')); }},
    };
    for (const auto& c : cases) {
        Wire wire;
        auto stream = open(wire);
        // Read before act, because the late case fires the timers and so empties this list.
        EXPECT_EQ(timers.delays().back(), k_token_wait);
        c.act(*stream, timers, token);
        EXPECT_TRUE(wire.closed) << c.name;
        EXPECT_TRUE(wire.take().empty()) << c.name;
        // Runs off timers this case left while its Wire and stream still exist, so none reaches
        // the next case.
        timers.fire();
    }
}

TEST_F(StreamTest, AStreamEndsWithItsSession) {
    const std::string token = token_for(daemon::Principal{});
    Wire a, b;
    auto first = open(a);
    auto second = open(b);
    first->on_message(true, token);
    second->on_message(true, token);
    // Two streams may share one token; closing by token must end both.
    EXPECT_EQ(site->streams().open(token), 2u);
    site->streams().close(token);
    EXPECT_TRUE(a.closed);
    EXPECT_TRUE(b.closed);

    // A session that expires takes its stream with it at the next check.
    const std::string other = token_for(daemon::Principal{});
    Wire c;
    auto third = open(c);
    third->on_message(true, other);
    // fire() runs only timers already set. The later fire can close the stream only if this check,
    // finding the session alive, sets the next one.
    timers.fire();
    EXPECT_FALSE(c.closed) << "the session still lives";
    clock.advance(std::chrono::hours(13));
    timers.fire();
    EXPECT_TRUE(c.closed);
}

TEST(StreamOrigin, OnlyTheRoomsOwnPagesOpenIt) {
    struct Case {
        const char* origin;
        const char* host;
        bool refused;
    } cases[] = {
        {nullptr, "127.0.0.1:8080", false},      {"http://127.0.0.1:8080", "127.0.0.1:8080", false},
        {"http://localhost:8080", "localhost:8080", false}, {"http://127.0.0.1:9090", "127.0.0.1:8080", true},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080", true}, {"http://LOCALHOST:8080", "localhost:8080", true},
        {"null", "127.0.0.1:8080", true},        {"null", nullptr, false},
        {"http://a", nullptr, true},
    };
    for (const auto& c : cases) {
        Request r;
        r.method = "GET";
        r.target = "/owner/api/stream";
        if (c.origin) r.headers.emplace_back("Origin", c.origin);
        if (c.host) r.headers.emplace_back("Host", c.host);
        const auto refused = stream_refusal(r);
        EXPECT_EQ(refused.has_value(), c.refused) << (c.origin ? c.origin : "-");
        if (refused) {
            EXPECT_EQ(refused->body, "the change stream is the room's own");
        }
    }
}

}  // namespace
}  // namespace tarnwick::web::stream_test
