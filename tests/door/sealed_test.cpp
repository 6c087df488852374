/*
 * Sends sealed requests through `envelope` to a space served behind a fake daemon, then opens the
 * replies with the key and address they should be sealed under. The fixture's `SetUp` serves the
 * space and fills `live` and `viewer`, so the fixture tests depend on it having succeeded. A
 * request that does not open ends in a bare HTTP status, while one that opens gets 200 with the
 * real answer sealed inside. Three plain tests cover the pieces that need no space: splitting the
 * opened text, judging a host name and the preflight answer.
 */
#include "door/sealed.hpp"

#include <gtest/gtest.h>

#include "fake_daemon.hpp"
#include "sealing.hpp"
#include "substrate/proof.hpp"
#include "temp_folder.hpp"
#include "viewer_space.hpp"

namespace tarnwick::door::sealed_test {
namespace {

using tarnwick::testing::frame_line;
using tarnwick::testing::key_of;
using tarnwick::testing::seal;
using tarnwick::testing::unseal;

// Compares names exactly, case included, and returns the first match. A missing header reads as an
// empty string, the same as a header with an empty value.
std::string header(const EnvelopeAnswer& answer, std::string_view name) {
    for (const auto& [key, value] : answer.headers)
        if (key == name) return value;
    return {};
}

struct SealedTest : ::testing::Test {
    tarnwick::testing::TempFolder temp;
    std::shared_ptr<testing::FakeDaemon> daemon = std::make_shared<testing::FakeDaemon>();
    std::shared_ptr<ServedSpaces> served = std::make_shared<ServedSpaces>();
    std::shared_ptr<LiveSpace> live;
    std::string viewer;

    void SetUp() override {
        // A failed ASSERT inside a helper returns from the helper alone. This wrapper makes
        // `SetUp` stop as well, and gtest then skips the test body instead of running it on a null
        // `live`.
        ASSERT_NO_FATAL_FAILURE(testing::serve_viewer_space(temp.path(), daemon, *served, live, viewer));
    }
    EnvelopeAnswer post(std::string_view address, std::string_view body, std::optional<std::string_view> host = {},
                        std::optional<std::string> peer = {}) {
        return envelope(*served, EnvelopeAsk{address, std::move(peer), host, body, nullptr});
    }
    // Writes straight into the `notes` table without passing through `envelope`. A watch names the
    // row by its full key, so `put("a")` shows up there as `t/notes/a`.
    void put(const std::string& key) {
        auto store = live->shelf(Shelf{Shelf::Table{"notes"}});
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->lock()->put("member:did:dht:vi", key, R"({"n":1})"));
    }
};

TEST(SplitOpened, LineAndBody) {
    struct Case {
        std::string plaintext, line, body;
    };
    // The first newline ends the line and belongs to neither part; later newlines stay in the
    // body. Each invalid byte of the line becomes U+FFFD (EF BF BD), so `\xff\xfe` gives two of
    // them, while the body keeps its raw bytes.
    const Case cases[] = {
        {"ME", "ME", ""},
        {"ME\n", "ME", ""},
        {"KV.PUT x\n{}\nmore", "KV.PUT x", "{}\nmore"},
        {"ME \xff\xfe\nbody\xff", "ME \xEF\xBF\xBD\xEF\xBF\xBD", "body\xff"},
    };
    for (const auto& c : cases) {
        auto got = split_opened(c.plaintext);
        EXPECT_EQ(got.line, c.line) << c.plaintext;
        EXPECT_EQ(got.body, c.body) << c.plaintext;
    }
}

TEST(LoopbackHost, ExactNamesWithOrWithoutAPort) {
    for (const char* yes : {"localhost:8080", "127.0.0.1", "[::1]:443", "localhost"})
        EXPECT_TRUE(loopback_host(yes)) << yes;
    // Matching is by exact spelling, so capitals, a trailing dot, another 127.x address and an
    // IPv6 address without brackets are all refused.
    for (const char* no : {"LOCALHOST", "localhost.", "127.0.0.2", "::1", "", "example.com:80"})
        EXPECT_FALSE(loopback_host(no)) << no;
}

TEST(Envelope, PreflightAnswersWhateverTheAddress) {
    const EnvelopeAnswer answer = envelope_preflight();
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_EQ(header(answer, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(answer, "access-control-allow-methods"), "POST, OPTIONS");
    EXPECT_EQ(header(answer, "access-control-allow-headers"), "content-type");
}

TEST_F(SealedTest, SignInsAreBoundedPerSender) {
    int made = 0;
    // Makes a new identity for each sign-in, so the bound can only be reached by counting senders,
    // not keys.
    auto hello_from = [&](std::optional<std::string> peer) {
        const auto key = hail::SigningKey::generate();
        // The counter keeps nonces distinct even when two sign-ins fall in the same millisecond.
        const std::string nonce = std::to_string(live->access->env().now_ms()) + "-" + std::to_string(++made);
        const std::string line = "HELLO did:dht:" + key.address() + " " + nonce + " " +
                                 hail::person::prove(key, "space", nonce);
        const EnvelopeAnswer answer = post("space", seal(key_of(1), line, "space"), {}, std::move(peer));
        // A reply that does not open becomes an empty string, which fails both the `200 ` checks
        // and the search for the flood sentence.
        return unseal(key_of(1), answer.body, "space").value_or("");
    };
    for (std::size_t i = 0; i < k_nonces_per_peer; ++i)
        ASSERT_TRUE(hello_from("10.0.0.1").starts_with("200 ")) << i;
    EXPECT_NE(hello_from("10.0.0.1").find(k_nonce_flood), std::string::npos);
    // Another sender still signs in, however much the first one spent.
    EXPECT_TRUE(hello_from("10.0.0.2").starts_with("200 "));
    EXPECT_TRUE(hello_from(std::nullopt).starts_with("200 "));
}

TEST_F(SealedTest, BareStatusesCarryNoHeaders) {
    // Under the right key and address this body opens and gets a sealed answer, so the statuses in
    // the table come from the envelope and not from the unknown verb.
    const std::string good = seal(key_of(1), "NOSUCH", "space");
    struct Case {
        std::string address, body;
        std::uint16_t status;
    };
    // The address literal is written in two pieces because `a`, `c` and `e` are hex digits and
    // would otherwise be read as part of the `\xff` escape. The oversized body gets 413, not the
    // 403 of a body that fails to open.
    const Case cases[] = {
        {"elsewhere", good, 404},
        {"space", seal(key_of(9), "NOSUCH", "space"), 403},
        {"space", seal(key_of(1), "NOSUCH", "other"), 403},  // another address as associated data
        {"space", good.substr(0, 27), 403},
        {"space", "", 403},
        {"sp\xff" "ace", good, 400},
        {"space", std::string(k_max_envelope + 1, 'x'), 413},
    };
    for (const auto& c : cases) {
        const EnvelopeAnswer answer = post(c.address, c.body);
        EXPECT_EQ(answer.status, c.status) << c.address << " " << c.body.size();
        EXPECT_TRUE(answer.headers.empty()) << c.status;
        EXPECT_TRUE(answer.body.empty()) << c.status;
    }
}

TEST_F(SealedTest, RefusalsAreSealedReplies) {
    const EnvelopeAnswer answer = post("space", seal(key_of(1), "NOSUCH", "space"));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(header(answer, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(answer, "cache-control"), "no-store");
    EXPECT_EQ(header(answer, "content-type"), "application/octet-stream");
    // The first line holds status, body length and content type: `bad request` is 11 bytes long.
    EXPECT_EQ(unseal(key_of(1), answer.body, "space"), "400 11 text/plain\nbad request");
}

TEST_F(SealedTest, PreviousKeyIsAnsweredUnderItAndCountsAsRotated) {
    // Key 1 becomes the previous key. It still opens requests, so the holder of an old link can be
    // told about the rotation in a reply they are able to read.
    live->access->rotate_to(key_of(2));
    const EnvelopeAnswer answer = post("space", seal(key_of(1), "BOOK", "space"));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(unseal(key_of(2), answer.body, "space"), std::nullopt);
    EXPECT_EQ(unseal(key_of(1), answer.body, "space"), "403 21 text/plain\nthis link was rotated");
    // The current key answers under the current key.
    const EnvelopeAnswer current = post("space", seal(key_of(2), "NOSUCH", "space"));
    EXPECT_EQ(unseal(key_of(2), current.body, "space"), "400 11 text/plain\nbad request");
}

TEST_F(SealedTest, PublishedTargetsOpenAndSealTheirOwnRequests) {
    PublishedTarget target{"space", "files", space::Reach::open(), {}};
    // The target has a key of its own, which must be the same bytes as `key_of(7)` for the post
    // below to open. The space's key gets 403 at this address.
    target.key.fill(7);
    live->published.write([&](auto& published) { published["pub"] = {target}; });
    const EnvelopeAnswer answer = post("pub", seal(key_of(7), "NOSUCH", "pub"));
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(unseal(key_of(7), answer.body, "pub").has_value());
    EXPECT_EQ(post("pub", seal(key_of(1), "NOSUCH", "pub")).status, 403);
}

TEST_F(SealedTest, WatchIsAStreamOfSealedLines) {
    put("a");
    EnvelopeAnswer answer = post("space", seal(key_of(1), "KV.WATCH t/notes/ s:" + viewer, "space"), "localhost:1");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(header(answer, "content-type"), "application/x-tarnwick-sealed-stream");
    ASSERT_TRUE(answer.stream);
    // An ended stream and a frame that does not open each give a marker text that is not JSON, so
    // neither can pass for a row.
    auto read_line = [&]() -> std::string {
        auto frame = answer.stream->next();
        if (!frame) return "<end>";
        return frame_line(key_of(1), *frame, "space").value_or("<sealed wrongly>");
    };
    auto first = json::parse(read_line());
    EXPECT_EQ(first["key"], "t/notes/a");
    put("b");  // arrives through the feed after the backlog
    auto second = read_line();
    // `back()` on an empty string is undefined, so this check has to stop the test first.
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back(), '\n');
    EXPECT_EQ(json::parse(second)["key"], "t/notes/b");
    // Both rows have been read and the stream is still open, so it reports waiting and not an end.
    EXPECT_TRUE(std::holds_alternative<SealedFrames::Waiting>(answer.stream->try_next()));
    answer.stream.reset();  // the reader went: the watch ends
    // The write must still succeed with the watch gone, since `put` asserts its result.
    put("c");
}

}  // namespace
}  // namespace tarnwick::door::sealed_test
