// The envelope way: against the landed /t/{address} route of the real local
// web server (sealed both ways, a door's status as a result, an HTTP
// refusal as an error), against a scripted HTTP server (the bound of a
// sealed reply, bodies too short to open), the hosts that timed out on
// connecting, and the URLs it refuses to call.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "peer/envelope.hpp"
#include "peer/marks.hpp"
#include "peer/ways.hpp"
#include "peer_test_util.hpp"
#include "served_site.hpp"
#include "substrate/silent_tcp.hpp"
#include "substrate/test_relay.hpp"

namespace tarnwick::peer::envelope_test {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::key_of;
using tarnwick::testing::ScopedEnv;
using tarnwick::testing::seal;
using tarnwick::testing::unseal;

// The real program's local web server with a space served by the daemon's
// door under "space", the key of 1s its capability key, a viewer signed in,
// and a row in its "notes" table.
class EnvelopeRoute : public tarnwick::testing::ServedSite {
protected:
    void SetUp() override {
        ServedSite::SetUp();
        if (HasFatalFailure()) return;
        auto notes = live->shelf(door::Shelf{door::Shelf::Table{"notes"}});
        ASSERT_TRUE(notes);
        ASSERT_TRUE((*notes)->lock()->put("member:did:dht:vi", "a", R"({"n":1})"));
    }
    std::string way(const std::string& address = "space") const {
        return "http://127.0.0.1:" + std::to_string(port) + "/t/" + address;
    }

    test::PeerRun peer;
};

TEST_F(EnvelopeRoute, SealedBothWaysWithTheDoorsStatusAsAResult) {
    ScopedEnv mode("TARNWICK1_TEST_MODE", "1");
    auto got = envelope(way(), "space", key_of(1), "KV.GET t/notes/a s:" + viewer, "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(json::parse(got->body)["key"], "t/notes/a") << got->body;
    // The door's own statuses are results, not errors.
    auto missing = envelope(way(), "space", key_of(1), "KV.GET t/notes/zzz s:" + viewer, "");
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(missing->status, 404) << missing->body;
}

TEST_F(EnvelopeRoute, AnHttpRefusalIsAnError) {
    ScopedEnv mode("TARNWICK1_TEST_MODE", "1");
    const std::pair<std::string, std::string> cases[] = {
        {"nobody", "peer refused the envelope: HTTP 404 Not Found"},  // not a door status 404
        {"space", "peer refused the envelope: HTTP 403 Forbidden"},   // sealed under another key
    };
    for (const auto& [address, text] : cases) {
        auto got = envelope(way(address), address, key_of(address == "space" ? 2 : 1), "KV.GET t/notes/a", "");
        ASSERT_FALSE(got) << address;
        EXPECT_EQ(got.error().message(), text);
    }
}

TEST_F(EnvelopeRoute, OnlyAnHttpsDoorIsCalled) {
    // Outside test mode the plain http:// way of this test is refused unsent.
    ScopedEnv mode("TARNWICK1_TEST_MODE", nullptr);
    auto got = envelope(way(), "space", key_of(1), "KV.GET t/notes/a s:" + viewer, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "an envelope way must be an https:// URL");
    auto user = envelope("https://user:pw@127.0.0.1:" + std::to_string(port) + "/t/space", "space", key_of(1), "X", "");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), "an envelope way may not carry user information");
}

// A scripted HTTP server's replies to the envelope way.
class EnvelopeReplies : public ::testing::Test {
protected:
    test::PeerRun peer;
    ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};
    tarnwick::testing::TestRelay http;
    std::string way = http.url() + "/t/space";

    void answer(int status, std::string body) {
        http.script([status, body = std::move(body)](const tarnwick::testing::RelayRequest&) {
            return tarnwick::testing::RelayReply{status, body, {}, {}, false};
        });
    }
};

TEST_F(EnvelopeReplies, TheRequestIsSealedLineNewlineBody) {
    answer(200, seal(key_of(1), "200 2 application/json\n{}", "space"));
    auto got = envelope(way, "space", key_of(1), "KV.PUT k s:t", "{\"v\":1}");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (Reply{200, "{}"}));
    auto empty = envelope(way, "space", key_of(1), "SPACE s:t", "");
    ASSERT_TRUE(empty);
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/t/space");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(unseal(key_of(1), requests[0].body, "space"), "KV.PUT k s:t\n{\"v\":1}");
    EXPECT_EQ(unseal(key_of(1), requests[1].body, "space"), "SPACE s:t\n");
    // A large body is sent at once, not after asking to continue.
    const std::string big(2 * 1024 * 1024, 'b');
    ASSERT_TRUE(envelope(way, "space", key_of(1), "PUT /files/big s:t", big));
    const auto last = http.requests().back();
    EXPECT_FALSE(last.headers.contains("expect"));
    EXPECT_EQ(unseal(key_of(1), last.body, "space"), "PUT /files/big s:t\n" + big);
}

TEST_F(EnvelopeReplies, RepliesThatCannotBeOpenedAreErrors) {
    answer(204, "");  // accepted, and then too short to open
    auto empty = envelope(way, "space", key_of(1), "X", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "sealed payload is too short");
    answer(200, seal(key_of(2), "200 0 x", "space"));
    EXPECT_FALSE(envelope(way, "space", key_of(1), "X", ""));
    answer(503, "");
    EXPECT_EQ(envelope(way, "space", key_of(1), "X", "").error().message(),
              "peer refused the envelope: HTTP 503 Service Unavailable");
}

TEST_F(EnvelopeReplies, EachReplyIsBoundedAtItsLimit) {
    for (const auto& c : test::k_bound_cases) {
        for (const std::size_t extra : {std::size_t(0), std::size_t(1)}) {
            SCOPED_TRACE(std::string(c.line) + (extra ? " one byte over" : " at the limit"));
            const std::string reply = test::reply_of(c.limit, extra);
            answer(200, seal(key_of(1), reply, "space"));
            auto got = envelope(way, "space", key_of(1), c.line, "");
            if (extra == 0) {
                ASSERT_TRUE(got) << got.error().message();
                EXPECT_EQ(got->body.size(), c.limit - reply.find('\n') - 1);
            } else {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error().error_kind(), ErrorKind::too_large) << got.error().message();
            }
        }
    }
}

TEST_F(EnvelopeReplies, OnlyTheConnectLimitMarksAHostDown) {
    tarnwick::testing::SilentTcp silent;
    const std::string host = host_of(silent.url());
    // The whole call's limit ends it first: no mark.
    auto slow = envelope_within(silent.url(), "space", key_of(1), "X", "", 1);
    ASSERT_FALSE(slow);
    EXPECT_FALSE(wt::is_down(host));
    // The 4 s connect limit: the host is marked down ...
    auto dead = envelope(silent.url(), "space", key_of(1), "X", "");
    ASSERT_FALSE(dead);
    EXPECT_TRUE(wt::is_down(host));
    const std::size_t came = silent.connections();
    EXPECT_EQ(came, 2u);
    // ... and refused without sending while the mark lasts.
    auto refused = envelope(silent.url(), "space", key_of(1), "X", "");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(PeerError::Kind::down));
    EXPECT_EQ(refused.error().message(), host + " answered nobody within the last minute");
    EXPECT_EQ(silent.connections(), came);
    peer.clock.advance(wt::k_down_for);
    EXPECT_FALSE(wt::is_down(host));
}

}  // namespace
}  // namespace tarnwick::peer::envelope_test
