/*
 * Drives the relay client's publishing, fetching and text helpers against a TestRelay listening on
 * loopback in the same process. Each test sets the relay's script or store, calls the client, then
 * checks the returned error or the requests the relay recorded. Tests that publish set
 * TARNWICK1_ALLOW_PUBLISH first, through a ScopedEnv that must stay alive during the call. The
 * last test also shortens the client's time limit, which is shared state, and sets it back before
 * going on.
 */
#include <gtest/gtest.h>

#include "substrate/frame_record.hpp"
#include "substrate/relay.hpp"
#include "test_relay.hpp"

namespace tarnwick::hail::relay_test {
namespace {

using testing::RelayReply;
using testing::RelayRequest;
using testing::ScopedEnv;
using testing::TestRelay;

// Only the key and seq vary; the key decides under which address the packet verifies, so a packet
// made here with a second key serves as a foreign body in the resolve failures.
SignedPacket sample_packet(const SigningKey& key, std::uint64_t seq = 7) {
    FrameRecord r;
    r.seq = seq;
    r.published_at = 1700000000;
    r.open = true;
    return *r.sign(key);
}

// Unset and exactly "1" allow publishing. Other readable text refuses, with no trimming (" 1" is
// refused) and no synonyms ("true" is refused), while a lone 0xff byte, which is not valid UTF-8,
// gets the same answer as an unset variable.
TEST(RelaySwitch, PublishAllowed) {
    struct Case {
        const char* value;
        bool allowed;
    } cases[] = {{nullptr, true}, {"1", true}, {"0", false}, {"true", false}, {"", false}, {" 1", false},
                 {"\xff", true}};
    for (const auto& c : cases) {
        // Made anew in each round, so one value is undone before the next is set. The nullptr case
        // clears the variable, and so holds even when the caller's shell has set it.
        ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", c.value);
        EXPECT_EQ(relay::publish_allowed(), c.allowed) << (c.value ? c.value : "(unset)");
    }
}

TEST(RelayPublish, PutsTheBodyWithTheRelayMediaType) {
    ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", "1");
    TestRelay relay;
    const SigningKey key = SigningKey::generate();
    const SignedPacket packet = sample_packet(key);
    ASSERT_TRUE(relay::publish(relay.url(), packet).has_value());
    // Trailing slashes on the base URL must not reach the path: the loop below expects the same
    // "/" + address for both requests.
    ASSERT_TRUE(relay::publish(relay.url() + "///", packet).has_value());
    const auto requests = relay.requests();
    // The relay records a request before it answers, so both are in the list once the two calls
    // have returned.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& req : requests) {
        EXPECT_EQ(req.method, "PUT");
        EXPECT_EQ(req.path, "/" + key.address());
        // TestRelay stores header names in small letters, so the lookups must use them too. A
        // header that was not sent makes at() throw, which fails the test.
        EXPECT_EQ(req.headers.at("content-type"), "application/pkarr.org/relays#payload");
        EXPECT_EQ(req.headers.at("user-agent"), "tarnwick1-hail/0.1");
        EXPECT_EQ(req.body, std::string(as_text(packet.body)));
    }
    // And the relay gives it back, verified.
    const auto fetched = relay::resolve(relay.url(), key.address());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    EXPECT_EQ(*fetched, packet);
    EXPECT_EQ(relay.requests().back().method, "GET");
}

TEST(RelayPublish, DisabledSendsNothing) {
    TestRelay relay;
    const SigningKey key = SigningKey::generate();
    // Seeds the store directly, without a request. The fetches below then succeed, and a PUT in
    // the request list could only have come from publish.
    relay.put_stored("/" + key.address(), std::string(as_text(sample_packet(key).body)));
    for (const char* value : {"0", "true", ""}) {
        ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", value);
        const auto r = relay::publish(relay.url(), sample_packet(key));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, RelayError::Disabled);
        EXPECT_EQ(r.error().message(),
                  "publishing is off in this build; set TARNWICK1_ALLOW_PUBLISH=1 to allow (fresh keys only)");
        // Fetching needs no permission.
        EXPECT_TRUE(relay::resolve(relay.url(), key.address()).has_value());
    }
    for (const auto& req : relay.requests()) EXPECT_EQ(req.method, "GET");
}

// The reply's body matters as well as its status. A 409 is Newer only when the body carries the
// known phrase, in whatever case; otherwise it is a plain Status. Text is quoted in the message
// after trimming, cut to 120 characters (200 y's become 120), and left out when blank, too long or
// not UTF-8.
TEST(RelayPublish, StatusesBecomeErrors) {
    ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", "1");
    struct Case {
        RelayReply reply;
        RelayError::Kind kind;
        std::string message;
        // Seconds from Retry-After. "+30" gives 30, while a date, a negative number or no header
        // leaves it empty; the error is RateLimited all the same.
        std::optional<std::uint64_t> wait;
    } cases[] = {
        {{409, "  Seq Is NOT THE MOST RECENT one\n", {}, {}, false}, RelayError::Newer,
         "the relay holds a newer record for this address", std::nullopt},
        {{409, "conflict", {}, {}, false}, RelayError::Status, "relay returned HTTP 409: conflict", std::nullopt},
        {{409, "", {}, {}, false}, RelayError::Status, "relay returned HTTP 409", std::nullopt},
        {{429, "", {{"Retry-After", "3"}}, {}, false}, RelayError::RateLimited, "relay is rate limiting (HTTP 429)", 3},
        {{429, "", {{"retry-after", "+30"}}, {}, false}, RelayError::RateLimited, "relay is rate limiting (HTTP 429)", 30},
        {{429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, {}, false}, RelayError::RateLimited,
         "relay is rate limiting (HTTP 429)", std::nullopt},
        {{429, "", {{"Retry-After", "-3"}}, {}, false}, RelayError::RateLimited, "relay is rate limiting (HTTP 429)",
         std::nullopt},
        {{429, "", {}, {}, false}, RelayError::RateLimited, "relay is rate limiting (HTTP 429)", std::nullopt},
        {{404, "", {}, {}, false}, RelayError::Status, "relay returned HTTP 404", std::nullopt},
        {{500, "oops", {}, {}, false}, RelayError::Status, "relay returned HTTP 500: oops", std::nullopt},
        {{500, std::string(2000, 'x'), {}, {}, false}, RelayError::Status, "relay returned HTTP 500", std::nullopt},
        {{500, std::string(200, 'y'), {}, {}, false}, RelayError::Status,
         "relay returned HTTP 500: " + std::string(120, 'y'), std::nullopt},
        {{502, "bad \xff bytes", {}, {}, false}, RelayError::Status, "relay returned HTTP 502", std::nullopt},
        {{503, " \t\n ", {}, {}, false}, RelayError::Status, "relay returned HTTP 503", std::nullopt},
    };
    // Declared after the table on purpose: the scripts below refer to its entries, and the relay's
    // destructor joins its thread before the table goes away.
    TestRelay relay;
    const SignedPacket packet = sample_packet(SigningKey::generate());
    for (const auto& c : cases) {
        relay.script([&](const RelayRequest&) { return c.reply; });
        const auto r = relay::publish(relay.url(), packet);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind, c.kind) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().wait, c.wait) << c.message;
    }
}

// The limit counts characters: 130 two-byte letters are 260 bytes, and the first 120 letters, 240
// bytes, are kept. A cut at 120 bytes would keep only 60 of them.
TEST(RelayWords, CutsCharactersNotBytes) {
    relay::Response r;
    r.status = 500;
    std::string body;
    for (int i = 0; i < 130; ++i) body += "\xc3\xa9";  // é, two bytes each
    r.body = to_bytes(body);
    EXPECT_EQ(relay::said(r), ": " + body.substr(0, 240));
    r.body = to_bytes("\xe3\x80\x80 hello \xc2\xa0");  // Unicode spaces trimmed too
    EXPECT_EQ(relay::said(r), ": hello");
    // 1024 bytes is the longest body still quoted, cut to 120 characters. One byte more and
    // nothing is quoted, not even the beginning.
    r.body = Bytes(1024, 'a');
    EXPECT_EQ(relay::said(r), ": " + std::string(120, 'a'));
    r.body = Bytes(1025, 'a');
    EXPECT_EQ(relay::said(r), "");
}

// The largest 64-bit value is accepted and the next one up gives nullopt instead of wrapping to 0.
// Blanks around the number and a leading plus are fine; fractions, units and dates are not.
TEST(RelayWords, RetryAfterValues) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> seconds;
    } cases[] = {
        {"3", 3}, {" 3\t", 3}, {"+3", 3}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt}, {"-3", std::nullopt}, {"3.5", std::nullopt}, {"", std::nullopt},
        {"3 s", std::nullopt}, {"\x7f", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(relay::retry_after_seconds(c.value), c.seconds) << c.value;
}

TEST(RelayResolve, Failures) {
    TestRelay relay;
    const SigningKey key = SigningKey::generate();
    const SignedPacket packet = sample_packet(key);

    auto fetch = [&](RelayReply reply) {
        // The reply is captured by value because the script stays in the relay after this lambda
        // returns and its parameter is gone.
        relay.script([reply](const RelayRequest&) { return reply; });
        return relay::resolve(relay.url(), key.address());
    };
    // A 404 has its own wording when fetching, unlike in publish, where it is reported as any
    // other status.
    EXPECT_EQ(fetch({404, "", {}, {}, false}).error().message(), "no record at this address");
    EXPECT_EQ(fetch({500, "down", {}, {}, false}).error().message(), "relay returned HTTP 500: down");

    // A body of 1101 bytes is refused for its length as a Transport error, not as a Record error
    // from parsing it.
    const auto long_body = fetch({200, std::string(1101, 'x'), {}, {}, false});
    ASSERT_FALSE(long_body.has_value());
    EXPECT_EQ(long_body.error().kind, RelayError::Transport);
    EXPECT_TRUE(long_body.error().message().starts_with("transport error: ")) << long_body.error().message();

    // The body of another key does not verify under this address.
    const auto foreign = fetch({200, std::string(as_text(sample_packet(SigningKey::generate()).body)), {}, {}, false});
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().kind, RelayError::Record);
    EXPECT_EQ(foreign.error().message(), "signature verification failed");

    EXPECT_EQ(fetch({200, "short", {}, {}, false}).error().message(), "packet shorter than sig+seq header");
    const auto bad_address = relay::resolve(relay.url(), "NOT-AN-ADDRESS");
    EXPECT_EQ(bad_address.error().kind, RelayError::Record);

    // The counterpart to the failures above: the same route with this key's own packet succeeds,
    // so they came from the replies and not from the key or address.
    EXPECT_TRUE(fetch({200, std::string(as_text(packet.body)), {}, {}, false}).has_value());
}

TEST(RelayTransport, SilenceAndRefusal) {
    ScopedEnv env("TARNWICK1_ALLOW_PUBLISH", "1");
    // Keeps the wait for a silent relay short. The checks below leave room on both sides: at least
    // 250 ms shows that publish really waited, and under 5 s that the limit ended the call.
    relay::set_time_limit(std::chrono::milliseconds(300));
    TestRelay relay;
    // The last field makes the relay read the request and then hold the connection open without
    // answering.
    relay.script([](const RelayRequest&) { return RelayReply{200, "", {}, {}, true}; });
    const SigningKey key = SigningKey::generate();
    const auto start = std::chrono::steady_clock::now();
    const auto put = relay::publish(relay.url(), sample_packet(key));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().kind, RelayError::Transport);
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    relay::set_time_limit(relay::k_time_limit);

    // Nothing listens on the port of a relay that has gone.
    std::string gone;
    {
        // A second relay is needed because the first one's only thread is still held by the silent
        // reply. The first also keeps its own port, so the two URLs differ.
        TestRelay closed;
        gone = closed.url();
    }
    const auto refused = relay::resolve(gone, key.address());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, RelayError::Transport);
    EXPECT_TRUE(refused.error().message().starts_with("transport error: "));
}

}  // namespace
}  // namespace tarnwick::hail::relay_test
