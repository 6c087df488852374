// Passing a push on, with the doors and homes played by the test and the
// marks on a clock the test moves: one PUSH.FWD per other device, the op as
// one JSON object without a line feed; a 204 keeps that device from the
// same op key for 15 s and nothing else does; a chat's other people get
// CHAT.PUT at their homes with a line feed, and a chat id that could
// change the line is never sent.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "daemon/ways/ways.hpp"
#include "fault_env.hpp"
#include "op_builder.hpp"

namespace tarnwick::daemon::forward_push_test {
namespace {

using namespace std::chrono_literals;

const std::string k_space = "space1";

struct Played {
    std::map<std::string, Result<int>> statuses;  // by first way of a device
    std::map<std::string, Result<HomeDoors>> homes;
    std::vector<std::string> pushed;  // "<first way> <body>"
    std::vector<std::string> asked;   // "<home address> <line> <body>"

    ForwardSteps steps() {
        ForwardSteps s;
        s.home_of = [this](const std::string& did) { return homes.at(did); };
        s.ask_home = [this](const HomeDoors& home, const std::string& line, const std::string& body) {
            asked.push_back(home.address + " " + line + " " + body);
        };
        s.push_at = [this](const std::vector<std::string>& ways, const std::string& body) {
            pushed.push_back(ways.front() + " " + body);
            return statuses.at(ways.front());
        };
        s.apart = [](std::function<void()> job) { job(); };
        return s;
    }
};

HomeDoors home_at(const std::string& address) {
    return HomeDoors{{"https://" + address + "/t/" + address}, address, hail::CapabilityKey::generate()};
}

class Forwards : public ::testing::Test {
protected:
    ForwardSpace space() const {
        ForwardSpace s{k_space, std::nullopt, {}, std::nullopt};
        s.doors = std::map<std::string, std::vector<std::string>>{{"did:dht:ann#b", {"way-b"}},
                                                                  {"did:dht:ann#a", {"way-a", "way-a2"}}};
        return s;
    }
    std::vector<std::string> forward(Played& played, const store::Op& op) {
        played.pushed.clear();
        forward_over(played.steps(), marks, space(), op);
        return played.pushed;
    }

    testing::TickEnv clock;
    ExpiringSet<std::string> marks{15s, clock};
    store::Op op = testing::op("~push/t/chat").writer("did:dht:ann").value("{\"typing\":true}");
};

TEST_F(Forwards, EachOtherDeviceGetsTheOpWithoutALineFeed) {
    Played played;
    played.statuses = {{"way-a", 204}, {"way-b", 204}};
    const std::string body = op.to_json_text();
    ASSERT_FALSE(body.ends_with("\n"));
    // In device id order, each device's ways handed whole.
    EXPECT_EQ(forward(played, op), (std::vector<std::string>{"way-a " + body, "way-b " + body}));
    EXPECT_TRUE(played.asked.empty());
    EXPECT_TRUE(marks.contains(forward_mark(k_space, "did:dht:ann#a", op.key)));
    EXPECT_EQ(forward_mark(k_space, "did:dht:ann#a", op.key), "space1 did:dht:ann#a ~push/t/chat");
}

TEST_F(Forwards, A204IsRememberedFifteenSeconds) {
    Played played;
    played.statuses = {{"way-a", 204}, {"way-b", 204}};
    ASSERT_EQ(forward(played, op).size(), 2u);
    clock.advance(5s);
    EXPECT_TRUE(forward(played, op).empty());
    clock.advance(9999ms);
    EXPECT_TRUE(forward(played, op).empty());  // 14.999 s
    // Another op key of the space, and the same key of another space, go.
    store::Op other = testing::op("~push/t/other").writer("did:dht:ann");
    EXPECT_EQ(forward(played, other).size(), 2u);
    clock.advance(1ms);
    EXPECT_EQ(forward(played, op).size(), 2u);  // 15 s: forgotten
}

TEST_F(Forwards, OnlyA204LeavesAMark) {
    const std::vector<Result<int>> answers{200, 500, 403, fail(ErrorKind::unavailable, "no answer")};
    for (const auto& answer : answers) {
        Played played;
        played.statuses = {{"way-a", answer}, {"way-b", 204}};
        ASSERT_EQ(forward(played, op).size(), 2u);
        // The device that did not answer 204 is asked again at once.
        EXPECT_EQ(forward(played, op), std::vector<std::string>{"way-a " + op.to_json_text()});
        clock.advance(20s);
    }
}

TEST_F(Forwards, WithoutTheSpacesKeyNoDoorIsAsked) {
    Played played;
    ForwardSpace s = space();
    s.doors.reset();
    forward_over(played.steps(), marks, s, op);
    EXPECT_TRUE(played.pushed.empty());
}

TEST_F(Forwards, AChatGoesToTheOtherHomesThenToTheDoors) {
    Played played;
    played.statuses = {{"way-a", 204}, {"way-b", 204}};
    played.homes = {{"did:dht:gone", fail(ErrorKind::not_found, "no home")},
                    {"did:dht:bob", home_at("bobhome")}};
    ForwardSpace s = space();
    s.chat = "chat-7";
    s.with = {"did:dht:gone", "did:dht:bob"};
    forward_over(played.steps(), marks, s, op);
    // A home that cannot be found is passed over; the body ends in a line feed.
    EXPECT_EQ(played.asked, std::vector<std::string>{"bobhome CHAT.PUT chat-7 " + op.to_json_text() + "\n"});
    EXPECT_EQ(played.pushed.size(), 2u);
}

TEST_F(Forwards, AChatIdThatCouldChangeTheLineIsNotSent) {
    const std::vector<std::string> bad{"chat 7", "chat\n7", std::string("chat\0" "7", 6), "chat\x7f", "a\tb",
                                       "", "../up", std::string(300, 'c')};
    for (const auto& id : bad) {
        EXPECT_FALSE(word_ok_on_line(id)) << id;
        Played played;
        played.statuses = {{"way-a", 200}, {"way-b", 200}};
        played.homes = {{"did:dht:bob", home_at("bobhome")}};
        ForwardSpace s = space();
        s.chat = id;
        s.with = {"did:dht:bob"};
        forward_over(played.steps(), marks, s, op);
        EXPECT_TRUE(played.asked.empty()) << id;
        EXPECT_EQ(played.pushed.size(), 2u) << id;  // the doors still hear of it
    }
    for (const std::string good : {"chat-7", "chats/with-bob", "a.b_c"}) EXPECT_TRUE(word_ok_on_line(good)) << good;
}

}  // namespace
}  // namespace tarnwick::daemon::forward_push_test
