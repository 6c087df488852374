// Asks to join a space as the door hands them to the daemon: the state and
// ask forms, the limits of a line and a name, once a day on the hand
// clock, blocked askers, the bound of rows and of one peer group's asks,
// and answering.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "daemon/access_asks.hpp"
#include "daemon/asks.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces/creating.hpp"
#include "opening_fixture.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::asks_to_join_test {
namespace {

// Gives each test a space called "team" owned by the daemon's person, and short ways to ask, to
// look up a state and to read the stored row. Requests are off in a new space, so tests that need
// asks taken turn them on first.
class AsksToJoin : public testing::HomeTest {
protected:
    // The base's own setup runs first, and the space is made last because created() works on the
    // daemon d.
    void SetUp() override {
        HomeTest::SetUp();
        live_home();
        address = created("team");
    }
    // A space made as the person makes one: they are its Owner.
    std::string created(const std::string& name) {
        // On failure the test is marked failed but goes on with an empty address. The error is
        // read only then, since gtest evaluates the streamed message just for a failed check.
        auto made = on_runtime([&] { return daemon::create_space_as(*d, name); });
        EXPECT_TRUE(made) << made.error().message;
        return made ? (*made)["address"].get<std::string>() : std::string();
    }
    // A new key on every call, so no two strangers share an ID and the once-a-day rule of one
    // never touches another.
    static std::string stranger() { return "did:dht:" + hail::SigningKey::generate().address(); }
    // Asks made without a peer all come from one group and count together towards its bound
    // (k_asks_per_group), so a test with many askers must pass peers of its own.
    AskTaken asks_as(const std::string& did, std::string_view body, std::string_view peer = "203.0.113.7") {
        return take_ask(*d, AskAt{address, did, body, false, peer});
    }
    // The flag set to true makes this a question about the state instead of an ask; the body is
    // left empty.
    AskTaken state_of(const std::string& did) { return take_ask(*d, AskAt{address, did, {}, true, "203.0.113.7"}); }
    // Returns nothing when this person has no row, which is how the tests tell an ask that was
    // kept from one that was merely answered.
    std::optional<json> ask_row(const std::string& did) {
        for (auto& [who, value] : ask_rows(*d, address))
            if (who == did) return value;
        return std::nullopt;
    }
    // Rows keep their times in whole seconds while the clock gives milliseconds.
    std::uint64_t now_s() { return clock.now_ms() / 1000; }
    // Joins status and content in one string, so a single comparison covers both: the JSON for a
    // 200, the sentence for anything else.
    static std::string answered(const AskTaken& t) {
        return std::to_string(t.status) + " " + (t.status == 200 ? t.answer.dump() : t.sentence);
    }

    std::string address;
    // The same answer goes to an ask that was kept, a repeat, a blocked asker and a group over its
    // bound. It therefore proves nothing about storage, and the tests look at the rows as well.
    static constexpr const char* k_waiting = R"(200 {"asks":true,"state":"waiting"})";
};

TEST_F(AsksToJoin, WithRequestsOffAStrangerIsToldNoneAndRefused) {
    const std::string ana = stranger();
    // Asking for the state succeeds even with requests off; only the ask itself gets the 403.
    EXPECT_EQ(answered(state_of(ana)), R"(200 {"asks":false,"state":"none"})");
    EXPECT_EQ(answered(asks_as(ana, R"({"name":"Ana"})")), "403 this space takes no requests to join");
    EXPECT_TRUE(ask_rows(*d, address).empty());
    ASSERT_TRUE(set_requests(*d, address, true));
    EXPECT_EQ(answered(state_of(ana)), R"(200 {"asks":true,"state":"none"})");
}

TEST_F(AsksToJoin, AMemberIsToldSoAndNothingIsWritten) {
    const std::string mia = stranger();
    ASSERT_TRUE(put_member(*d, address, roles::Member{mia, roles::Role::viewer, "Mia"}, false));
    // Requests are still off here, yet there is no 403: membership decides the answer before the
    // switch does. The switch shows only in the "asks" field.
    EXPECT_EQ(answered(asks_as(mia, "{}")), R"(200 {"asks":false,"state":"member"})");
    ASSERT_TRUE(set_requests(*d, address, true));
    EXPECT_EQ(answered(asks_as(mia, "{}")), R"(200 {"asks":true,"state":"member"})");
    EXPECT_EQ(answered(state_of(mia)), R"(200 {"asks":true,"state":"member"})");
    EXPECT_TRUE(ask_rows(*d, address).empty());
}

TEST_F(AsksToJoin, TheLineAndTheNameWithinTheirLimitsAreKeptTrimmed) {
    ASSERT_TRUE(set_requests(*d, address, true));
    const std::string line140(140, 'x');
    // 280 bytes but 140 characters, so this line passes only if the limit counts characters.
    const std::string accents140 = [] {
        std::string s;
        for (int i = 0; i < 140; ++i) s += "\xC3\xA9";  // é: one character, two bytes
        return s;
    }();
    // The cases fall into three groups. Outer spaces, U+3000 and U+00A0 included, are cut before
    // the length is measured, so 140 characters with blanks around them still fit. Control
    // characters inside (tab, newline, U+0085, U+007F) are refused. A body that is no JSON object,
    // or fields that are no strings, still make an ask, with an empty name and no "text" key.
    const struct {
        std::string body;
        std::optional<std::string> row;  // the kept value less `at`; none: refused with 400
    } cases[] = {
        {json{{"name", "  Ana "}, {"text", " let me in\u3000"}}.dump(), R"({"name":"Ana","text":"let me in"})"},
        {json{{"text", line140}}.dump(), R"({"name":"","text":")" + line140 + "\"}"},
        {json{{"text", "  " + line140 + " "}}.dump(), R"({"name":"","text":")" + line140 + "\"}"},
        {json{{"text", accents140}}.dump(), R"({"name":"","text":")" + accents140 + "\"}"},
        {json{{"text", line140 + "x"}}.dump(), std::nullopt},
        {json{{"name", std::string(80, 'n')}}.dump(), R"({"name":")" + std::string(80, 'n') + "\"}"},
        {json{{"name", std::string(81, 'n')}}.dump(), std::nullopt},
        {json{{"text", "let\tme in"}}.dump(), std::nullopt},
        {json{{"text", "let me\nin"}}.dump(), std::nullopt},
        {json{{"name", "A\u0085na"}}.dump(), std::nullopt},
        {json{{"name", "A\u007Fna"}}.dump(), std::nullopt},
        {json{{"text", "\u00A0spaced\u00A0"}}.dump(), R"({"name":"","text":"spaced"})"},
        {"not json at all", R"({"name":""})"},
        {R"(["Ana","hi"])", R"({"name":""})"},
        {json{{"name", 7}, {"text", json::array()}}.dump(), R"({"name":""})"},
        {"", R"({"name":""})"},
    };
    for (const auto& c : cases) {
        const std::string who = stranger();
        const AskTaken taken = asks_as(who, c.body, who);  // a peer group each, clear of the flood bound
        auto row = ask_row(who);
        // A refused body must leave no row behind, not even a shortened one.
        if (!c.row) {
            EXPECT_EQ(answered(taken), "400 a request is one line of up to 140 characters") << c.body;
            EXPECT_FALSE(row) << c.body;
            continue;
        }
        EXPECT_EQ(answered(taken), k_waiting) << c.body;
        ASSERT_TRUE(row) << c.body;
        // The time is checked on its own and then taken out, so that the rest can be compared as
        // exact text, including which keys are absent.
        EXPECT_EQ((*row)["at"], now_s()) << c.body;
        row->erase("at");
        EXPECT_EQ(row->dump(), *c.row) << c.body;
    }
}

TEST_F(AsksToJoin, OneAskADayAndADeclinedAskerStillWaits) {
    ASSERT_TRUE(set_requests(*d, address, true));
    const std::string ana = stranger();
    const std::uint64_t first = now_s();
    EXPECT_EQ(answered(asks_as(ana, R"({"name":"Ana","text":"first"})")), k_waiting);
    // One second short of a day (86,400 s): the repeat is answered as usual, but the row keeps the
    // first text and the first time.
    clock.advance(std::chrono::seconds(86'399));
    EXPECT_EQ(answered(asks_as(ana, R"({"name":"Ana","text":"again"})")), k_waiting);
    EXPECT_EQ(ask_row(ana)->dump(), json({{"at", first}, {"name", "Ana"}, {"text", "first"}}).dump());

    ASSERT_TRUE(answer_ask(*d, address, ana, false, roles::Role::viewer));
    // The asker is not told of the decline; only the owner's list loses the entry.
    EXPECT_EQ(answered(state_of(ana)), k_waiting);
    EXPECT_EQ(asks(*d, address), json::array());

    // 86,399 + 1 = 86,400 s after the first ask, exactly a day, and a new ask is taken again.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(answered(asks_as(ana, R"({"name":"Ana","text":"later"})")), k_waiting);
    EXPECT_EQ(ask_row(ana)->dump(), json({{"at", first + 86'400}, {"name", "Ana"}, {"text", "later"}}).dump())
        << "the new ask drops the old one's decline";
    const json listed = asks(*d, address);
    // Being listed again is the visible sign that the decline went with the old row.
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["did"], ana);
}

TEST_F(AsksToJoin, ABlockedAskerIsToldTheUsualAndIsNeitherWrittenNorListed) {
    ASSERT_TRUE(set_requests(*d, address, true));
    const std::string bo = stranger();
    const std::string cy = stranger();
    ASSERT_TRUE(block(*d, cy));
    EXPECT_EQ(answered(asks_as(bo, R"({"name":"Bo"})")), k_waiting);
    // The blocked asker gets the very words the other one got, so the answer does not reveal the
    // block; only the missing row shows it.
    EXPECT_EQ(answered(asks_as(cy, R"({"name":"Cy"})")), k_waiting);
    EXPECT_FALSE(ask_row(cy));
    // Blocked after asking: the row stays, but is no longer listed.
    EXPECT_EQ(asks(*d, address).size(), 1u);
    ASSERT_TRUE(block(*d, bo));
    EXPECT_TRUE(ask_row(bo));
    EXPECT_EQ(asks(*d, address), json::array());
}

TEST_F(AsksToJoin, OnePeerGroupLeavesFiveAsksAnHourAtOneDoor) {
    ASSERT_TRUE(set_requests(*d, address, true));
    const std::string other = created("other");
    ASSERT_TRUE(set_requests(*d, other, true));
    // Asks as a new stranger each time, so the daily limit per person stays out of play and only
    // the group's bound can keep a row from being written. The answer is the same either way; the
    // result is whether the row exists.
    const auto kept = [&](const std::string& at, std::string_view peer) {
        const std::string who = stranger();
        EXPECT_EQ(answered(take_ask(*d, AskAt{at, who, "{}", false, peer})), k_waiting);
        bool found = false;
        for (const auto& row : ask_rows(*d, at)) found = found || row.first == who;
        return found;
    };
    // The clock stands still during these asks, so the whole group's allowance comes back at one
    // moment, k_ask_group_window later.
    for (int i = 0; i < static_cast<int>(k_asks_per_group); ++i) EXPECT_TRUE(kept(address, "2001:db8:1:2::/64")) << i;
    EXPECT_FALSE(kept(address, "2001:db8:1:2::/64")) << "the sixth is answered as a repeat, nothing written";
    EXPECT_EQ(ask_rows(*d, address).size(), k_asks_per_group);
    EXPECT_TRUE(kept(address, "2001:db8:1:3::/64")) << "another group";
    EXPECT_TRUE(kept(other, "2001:db8:1:2::/64")) << "another door";
    // One second before the window ends the group is still held back; the second added below
    // reaches the end exactly, and that already counts as over.
    clock.advance(k_ask_group_window - std::chrono::seconds(1));
    EXPECT_FALSE(kept(address, "2001:db8:1:2::/64"));
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(kept(address, "2001:db8:1:2::/64")) << "an hour after the first";
}

TEST_F(AsksToJoin, ANewAskKeepsThe199NewestOthers) {
    ASSERT_TRUE(set_requests(*d, address, true));
    const std::uint64_t now = now_s();
    std::vector<std::string> others;
    for (int i = 0; i < 200; ++i) {
        others.push_back(stranger());
        // The first has no number (it counts as 0), the second the oldest one.
        const json at = i == 0 ? json("old") : i == 1 ? json(1) : json(now - 1000 + static_cast<std::uint64_t>(i));
        // Written directly as rows rather than through take_ask, which would stamp them with the
        // current time and stop at the group's bound.
        ASSERT_TRUE(write_row_as(*d, address, "ask/" + others.back(), json{{"at", at}, {"name", ""}}.dump(),
                                 std::nullopt));
    }
    const std::string ana = stranger();
    EXPECT_EQ(answered(asks_as(ana, "{}")), k_waiting);
    std::vector<std::string> left;
    for (const auto& row : ask_rows(*d, address)) left.push_back(row.first);
    // 200 others and the new ask make 201, so one has to go. It is the row without a number,
    // counted as 0, while the one at 1 stays.
    EXPECT_EQ(left.size(), 200u);
    EXPECT_NE(std::find(left.begin(), left.end(), ana), left.end());
    EXPECT_EQ(std::find(left.begin(), left.end(), others[0]), left.end()) << "the oldest other goes";
    EXPECT_NE(std::find(left.begin(), left.end(), others[1]), left.end());
    EXPECT_NE(std::find(left.begin(), left.end(), others[199]), left.end());
}

TEST_F(AsksToJoin, AnsweringAddsTheAskerOrMarksTheirAsk) {
    ASSERT_TRUE(set_requests(*d, address, true));
    const std::string ana = stranger(), ben = stranger();
    EXPECT_EQ(answered(asks_as(ana, R"({"name":"Ana"})")), k_waiting);
    EXPECT_EQ(answered(asks_as(ben, R"({"name":"Ben"})", "198.51.100.1")), k_waiting);
    // What the asks start on the runtime tells its notices there.
    settle();
    // Throws away the topics gathered so far, so that what is read later comes from the answers
    // alone. Without settle() before it, notices still under way would turn up in the later
    // counts.
    told();

    // The first two show that an unknown ID is refused whether it is accepted or declined; the
    // third that a real ask cannot be answered with the owner's role.
    const struct {
        std::string did;
        bool accept;
        roles::Role role;
        std::string error;
    } refused[] = {
        {stranger(), true, roles::Role::viewer, "nobody by that ID asked to join"},
        {stranger(), false, roles::Role::viewer, "nobody by that ID asked to join"},
        {ana, true, roles::Role::owner, "an ask is answered with a role below owner"},
    };
    for (const auto& r : refused) {
        const auto done = answer_ask(*d, address, r.did, r.accept, r.role);
        ASSERT_FALSE(done) << r.error;
        EXPECT_EQ(done.error().message, r.error);
    }
    // A refused answer changes nothing and so must send no notice.
    EXPECT_TRUE(told().empty());

    // Accepting moves the asker from the asks to the roster: the role is the one given here, the
    // name is the one they sent, and their ask row is removed.
    ASSERT_TRUE(answer_ask(*d, address, ana, true, roles::Role::collaborator));
    const roles::MemberList roster = space_members(*d, address);
    ASSERT_NE(roster.role_of(ana), nullptr);
    EXPECT_EQ(roster.role_of(ana)->role, roles::Role::collaborator);
    EXPECT_EQ(roster.role_of(ana)->name, "Ana");
    EXPECT_FALSE(ask_row(ana));
    EXPECT_EQ(answered(state_of(ana)), R"(200 {"asks":true,"state":"member"})");

    // Moves the clock off the time of the ask, so the "declined" time checked next can only be
    // that of the answer.
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(answer_ask(*d, address, ben, false, roles::Role::viewer));
    EXPECT_EQ((*ask_row(ben))["declined"], now_s());
    settle();
    const auto topics = told();
    // Two answers were given since the topics were cleared, one yes and one no, and two "waiting"
    // notices are expected.
    EXPECT_EQ(std::count(topics.begin(), topics.end(), "waiting"), 2) << ::testing::PrintToString(topics);
}

TEST_F(AsksToJoin, RequestsLapseWhenTheirAdminIsNoLongerAManager) {
    const std::string ada = stranger();
    ASSERT_TRUE(put_member(*d, address, roles::Member{ada, roles::Role::admin, "Ada"}, false));
    // Written as a row in the admin's name instead of through set_requests, because who wrote the
    // switch is what this test turns on.
    ASSERT_TRUE(put_row(*d, address, "settings/requests", "on", "member:" + ada, std::nullopt));
    EXPECT_TRUE(requests_on(*d, address));
    // Only the writer's role changes; the row still says "on". The switch is thus judged by what
    // its writer may do now, not by what they could do when writing it.
    ASSERT_TRUE(put_member(*d, address, roles::Member{ada, roles::Role::collaborator, "Ada"}, false));
    EXPECT_FALSE(requests_on(*d, address));
    EXPECT_EQ(answered(asks_as(stranger(), "{}")), "403 this space takes no requests to join");
}

TEST_F(AsksToJoin, TheWaitingListHoldsEachAskInMilliseconds) {
    ASSERT_TRUE(set_requests(*d, address, true));
    const std::string ana = stranger(), ben = stranger();
    EXPECT_EQ(answered(asks_as(ana, R"({"name":"Ana","text":"hi"})")), k_waiting);
    clock.advance(std::chrono::seconds(3));
    // A body that cannot be parsed gives an empty name and, in this list, a null text instead of a
    // missing key.
    EXPECT_EQ(answered(asks_as(ben, "not json", "198.51.100.1")), k_waiting);
    const std::uint64_t now = now_s();
    // The earlier ask comes first. Rows hold seconds and this list milliseconds, so the ask made 3
    // s ago has (now - 3) * 1000.
    const json want = json::array({
        json{{"did", ana}, {"kind", "ask"}, {"name", "Ana"}, {"space", address}, {"space_name", "team"},
             {"text", "hi"}, {"when", (now - 3) * 1000}},
        json{{"did", ben}, {"kind", "ask"}, {"name", ""}, {"space", address}, {"space_name", "team"},
             {"text", nullptr}, {"when", now * 1000}},
    });
    EXPECT_EQ(asks_waiting(*d, address, "team"), want);
}

}  // namespace
}  // namespace tarnwick::daemon::asks_to_join_test
