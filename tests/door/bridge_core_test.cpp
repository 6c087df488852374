/*
 * Tests the bridge's protocol logic without a socket: frames are built as byte strings, fed to
 * Core::on_binary with a made-up time, and the returned Action is inspected. A visitor must join
 * before its pieces count; pieces gather into a message, and a whole message may yield a Start, a
 * Refuse or nothing. The tests play the part of whoever runs a Start, by marking its task
 * finished. Two tests check the free functions that cut messages and parse URLs.
 */
#include "door/bridge_core.hpp"

#include <gtest/gtest.h>

namespace tarnwick::door::bridge::bridge_core_test {
namespace {

using namespace std::chrono_literals;

// Big-endian, highest byte first: 7 becomes 00 00 00 07.
std::string be(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string join(std::uint32_t visitor, std::string_view text) { return '\1' + be(visitor) + std::string(text); }
std::string leave(std::uint32_t visitor) { return '\2' + be(visitor); }
std::string piece(std::uint32_t visitor, std::uint32_t number, bool last, std::string_view data) {
    // A ten-byte header comes before the data: type, four bytes of visitor, four of message
    // number, and the last flag. The zero type must stay a char; a "\0" literal would add nothing
    // to the string.
    return '\0' + be(visitor) + be(number) + static_cast<char>(last ? 1 : 0) + std::string(data);
}

const Instant t0{std::chrono::hours(1000)};

struct CoreTest : ::testing::Test {
    std::vector<std::string> registered;
    // Records the text of each registration and hands back a null Held, so the core must cope with
    // a visitor that has none.
    Core core{[this](const std::string& text) {
                  registered.push_back(text);
                  return std::unique_ptr<Held>();
              },
              t0};
    // Sends a message as a single final piece. Number identifies the message on the wire, id the
    // request inside it, and the two are independent.
    Action whole(std::uint32_t visitor, std::uint32_t id, std::uint8_t kind, std::string_view payload,
                 std::uint32_t number = 1) {
        return core.on_binary(piece(visitor, number, true, message(id, kind, payload)), t0);
    }
};

TEST(Pieces, CutAtSixteenKibibytes) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> data;
    };
    // An empty message still makes one piece, since something has to carry the last flag, and an
    // exact multiple gets no empty piece at its end.
    const Case cases[] = {{0, {0}}, {16'384, {16'384}}, {16'385, {16'384, 1}}, {32'768, {16'384, 16'384}}};
    for (const auto& c : cases) {
        auto got = pieces(7, 3, std::string(c.length, 'x'));
        ASSERT_EQ(got.size(), c.data.size()) << c.length;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].substr(0, 9), '\0' + be(7) + be(3)) << c.length;
            EXPECT_EQ(got[i][9], i + 1 == got.size() ? 1 : 0) << c.length;
            EXPECT_EQ(got[i].size() - 10, c.data[i]) << c.length;
        }
    }
    // The message header is five bytes: the id, big-endian, then the kind, which is 1 for a reply.
    EXPECT_EQ(message(0x01020304, Kind::reply, "ab"), std::string("\1\2\3\4\1ab", 7));
}

TEST(ParseUrl, SchemesPortsAndHosts) {
    struct Case {
        std::string url;
        bool ok;
        bool tls;
        std::string host;
        std::uint16_t port;
        std::string path;
    };
    const Case cases[] = {
        {"wss://reflect.example/bridge/9", true, true, "reflect.example", 443, "/bridge/9"},
        {"ws://127.0.0.1:8080/bridge/9", true, false, "127.0.0.1", 8080, "/bridge/9"},
        {"ws://[::1]:+81", true, false, "[::1]", 81, "/"},
        {"ws://host:0080/x", true, false, "host", 80, "/x"},
        {"WSS://reflect.example/", false, false, "", 0, ""},
        {"https://reflect.example/", false, false, "", 0, ""},
        {"ws://host:/x", false, false, "", 0, ""},
        {"ws://host:65536/x", false, false, "", 0, ""},
        {"ws://host:8o/x", false, false, "", 0, ""},
    };
    for (const auto& c : cases) {
        auto got = parse_url(c.url);
        ASSERT_EQ(got.has_value(), c.ok) << c.url;
        // Refused URLs have no parts to compare; the blank fields in their rows only fill the
        // struct.
        if (!c.ok) continue;
        EXPECT_EQ(got->tls, c.tls) << c.url;
        EXPECT_EQ(got->host, c.host) << c.url;
        EXPECT_EQ(got->port, c.port) << c.url;
        EXPECT_EQ(got->path, c.path) << c.url;
    }
    // The message starts with the URL as given, followed by the reason.
    EXPECT_EQ(parse_url("http://x/").error().message, "http://x/: not a WebSocket URL");
}

TEST_F(CoreTest, ShortAndStrayFramesChangeNothing) {
    core.on_binary(join(1, "space"), t0);
    EXPECT_EQ(registered, std::vector<std::string>{"space"});
    const std::string strays[] = {
        std::string("\0\0\0\1", 4),             // 4 bytes
        piece(1, 1, true, "").substr(0, 9),     // a piece of 9 bytes
        piece(2, 1, true, message(1, 0, "x")),  // a visitor never joined
        '\3' + be(1) + "x",                     // another type byte
        piece(1, 1, true, "abcd"),              // a message of 4 bytes
        piece(1, 2, true, message(1, 3, "")),   // kind 3
        piece(1, 2, true, message(1, 1, "")),   // a reply kind from a visitor
    };
    // All strays go to the same core in turn, so number 2 can be used twice only because a
    // completed message does not linger in reassembly.
    for (const auto& frame : strays) EXPECT_TRUE(std::holds_alternative<std::monostate>(core.on_binary(frame, t0)));
    EXPECT_EQ(core.visitors(), 1u);
    EXPECT_EQ(core.running(1), 0u);
    EXPECT_EQ(core.reassembling(1), 0u);
}

TEST_F(CoreTest, RequestsReassembleUpToTheCeiling) {
    core.on_binary(join(1, "space"), t0);
    // The ceiling counts the five header bytes too, which is why the payload is k_max_message - 5.
    const std::string exact = message(5, Kind::request, std::string(k_max_message - 5, 'x'));
    auto cut = pieces(1, 1, exact);
    Action got;
    for (auto& p : cut) got = core.on_binary(p, t0);
    // Points into got, so these checks must come before got is assigned again below.
    auto* start = std::get_if<Start>(&got);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->id, 5u);
    EXPECT_EQ(start->payload.size(), k_max_message - 5);
    EXPECT_EQ(start->text, "space");
    EXPECT_EQ(start->live, nullptr);

    // One byte more: an empty reply for the request's id, nothing run.
    for (auto& p : pieces(1, 2, exact + "y")) got = core.on_binary(p, t0);
    auto* refused = std::get_if<Refuse>(&got);
    ASSERT_NE(refused, nullptr);
    // The id is in the first four bytes of the message, so it is still known after the rest has
    // overflowed.
    EXPECT_EQ(refused->id, 5u);
    // An overflowed message of another kind is dropped.
    for (auto& p : pieces(1, 3, message(6, Kind::gone, std::string(k_max_message, 'z')))) got = core.on_binary(p, t0);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(got));
    EXPECT_EQ(core.reassembling(1), 0u);
}

TEST_F(CoreTest, GoneStopsARunningRequest) {
    core.on_binary(join(1, "space"), t0);
    auto start = std::get<Start>(whole(1, 9, Kind::request, "sealed"));
    EXPECT_EQ(core.running(1), 1u);
    whole(1, 8, Kind::gone, "", 2);  // no task under 8: nothing
    EXPECT_FALSE(start.task->aborted);
    whole(1, 9, Kind::gone, "", 3);
    // The task is shared between the core and the Start, which is how a runner learns that it
    // should stop.
    EXPECT_TRUE(start.task->aborted);
    // A request stops counting once its task says it is finished; nothing runs it here, so the
    // test sets the flag itself.
    start.task->finished = true;
    EXPECT_EQ(core.running(1), 0u);
}

TEST_F(CoreTest, LiveLinkVisitorsAreNotRegistered) {
    core.on_binary(join(1, "live:"), t0);
    core.on_binary(join(2, "live:word"), t0);
    EXPECT_TRUE(registered.empty());
    auto start = std::get<Start>(whole(1, 1, Kind::request, "try"));
    // Live-link requests are told apart by this pointer, which is null for a visitor of a space.
    ASSERT_NE(start.live, nullptr);
    EXPECT_EQ(start.text, "live:");
    EXPECT_EQ(start.payload, "try");
}

TEST_F(CoreTest, WhatOneVisitorHoldsIsBounded) {
    core.on_binary(join(1, "space"), t0);
    // Messages in reassembly.
    for (std::uint32_t n = 1; n <= k_reassembling_max + 4; ++n) core.on_binary(piece(1, n, false, "abcdef"), t0);
    EXPECT_EQ(core.reassembling(1), k_reassembling_max);
    // Their bytes: two whole messages left unfinished fill the visitor's
    // share, so that a third, small, overflows.
    core.on_binary(join(2, "space"), t0);
    for (std::uint32_t number : {1u, 2u})
        for (auto& p : pieces(2, number, std::string(k_max_message, 'a'))) {
            // Byte 9 is the last flag. Clearing it on the final piece keeps the whole message
            // waiting in reassembly.
            p[9] = 0;  // never finished
            core.on_binary(p, t0);
        }
    EXPECT_TRUE(std::holds_alternative<Refuse>(whole(2, 3, Kind::request, "small", 3)));
    core.on_binary(leave(2), t0);
    // The share is given back when the visitor goes.
    core.on_binary(join(2, "space"), t0);
    EXPECT_TRUE(std::holds_alternative<Start>(whole(2, 4, Kind::request, "small", 4)));
    // Running requests.
    core.on_binary(join(3, "space"), t0);
    std::vector<Start> started;
    for (std::uint32_t id = 0; id < k_tasks_max; ++id)
        started.push_back(std::get<Start>(whole(3, id, Kind::request, "r", id + 1)));
    // The ids 0 to k_tasks_max - 1 are all still running, so one more request is refused rather
    // than queued.
    EXPECT_TRUE(std::holds_alternative<Refuse>(whole(3, 99, Kind::request, "r", 500)));
    // A request replaced under its id still counts while it runs.
    started.front().task->finished = true;
    // Request 0 has finished, leaving k_tasks_max - 1. This one takes the free place, and the
    // earlier request 1 keeps its own, so the next is refused.
    auto again = std::get<Start>(whole(3, 1, Kind::request, "r", 501));
    EXPECT_TRUE(std::holds_alternative<Refuse>(whole(3, 1, Kind::request, "r", 502)));
    EXPECT_EQ(core.running(3), k_tasks_max);
}

TEST_F(CoreTest, VisitorsPerBridgeAndIdsHandedOutAgain) {
    for (std::uint32_t id = 0; id < k_visitors_max + 10; ++id) core.on_binary(join(id, "space"), t0);
    EXPECT_EQ(core.visitors(), k_visitors_max);
    // A known id joining again is a new visitor: the old one's requests stop.
    auto start = std::get<Start>(whole(0, 1, Kind::request, "r"));
    // The bridge is already full here, yet a join under a known id replaces that visitor instead
    // of being turned away.
    core.on_binary(join(0, "other"), t0);
    EXPECT_TRUE(start.task->aborted);
    EXPECT_EQ(core.visitors(), k_visitors_max);
    core.end();
    EXPECT_EQ(core.visitors(), 0u);
}

TEST_F(CoreTest, IdleEndCountsFromTheLastVisitor) {
    EXPECT_FALSE(core.idle_over(t0 + 100s));
    EXPECT_FALSE(core.idle_over(t0 + 119s + 999ms));
    EXPECT_TRUE(core.idle_over(t0 + 125s));  // the fifth tick of 25 s
    core.on_binary(join(1, "space"), t0 + 130s);
    EXPECT_FALSE(core.idle_over(t0 + 400s));
    core.on_binary(leave(1), t0 + 400s);
    core.on_binary(leave(7), t0 + 450s);  // an unknown visitor going starts the count again too
    // 100 s after the leave at 450 s. Counted from the leave at 400 s it would be 150 s, and the
    // bridge would end.
    EXPECT_FALSE(core.idle_over(t0 + 550s));
    EXPECT_TRUE(core.idle_over(t0 + 570s));
}

}  // namespace
}  // namespace tarnwick::door::bridge::bridge_core_test
