// Asks to join through the site: which asks wait (requests on and switched
// by a Manager now, not declined, not from a member, younger than thirty
// days on the daemon's hand clock), and what answering one writes.

#include <gtest/gtest.h>

#include <chrono>

#include "daemon/door_here.hpp"
#include "daemon/rows/rows.hpp"
#include "door/live_space.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_asks_test {
namespace {

// Asks are written as rows straight through the daemon, which lets a test store values that are no
// proper ask. Listing, switching and answering go through the routes, and the clock moves only
// when a test moves it, so ages are exact to the second.
class OwnerAsks : public RosterSite {
protected:
    std::uint64_t now_secs() { return clock.now_ms() / 1000; }
    // The value is stored as given, even when it is not JSON. A failing ASSERT in a helper leaves
    // only the helper, and the test goes on without the row.
    void asked(const std::string& address, const std::string& did, const std::string& value) {
        ASSERT_TRUE(daemon::write_row_as(*d, address, "ask/" + did, value, std::nullopt)) << value;
    }
    // Uses EXPECT for the status because ASSERT cannot return from a function that has a value to
    // give.
    std::string listed(const std::string& address) {
        const Response answer = ask("GET", "/owner/api/spaces/" + address + "/asks");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.body;
    }
    Response answer(const std::string& address, const std::string& did, const std::string& body) {
        return ask("POST", "/owner/api/spaces/" + address + "/asks/" + did, body);
    }
    void requests(const std::string& address, bool on) {
        ASSERT_EQ(ask("PUT", "/owner/api/spaces/" + address + "/requests", json{{"on", on}}.dump()).status, 204);
    }
    // Spells out one listed ask with its keys in alphabetical order. The text is the one ask_value
    // writes, so the two must change together.
    static std::string entry(std::uint64_t at, const std::string& did, const std::string& name) {
        return R"({"at":)" + std::to_string(at) + R"(,"did":")" + did + R"(","name":")" + name +
               R"(","text":"let me in"})";
    }
    // `at` is taken as JSON and not as a number, so a test can pass text, a negative or a
    // fraction.
    static std::string ask_value(const json& at, const std::string& name) {
        return json{{"name", name}, {"text", "let me in"}, {"at", at}}.dump();
    }
};

TEST_F(OwnerAsks, OnlyTheAsksThatWaitAreShownOldestFirst) {
    // An address nobody knows gets an empty list with status 200, not an error.
    EXPECT_EQ(listed("nosuchaddress"), R"({"asks":[],"on":false})");
    const std::string address = created("asked");
    // Read once, so that all ages below count from the same second.
    const std::uint64_t now = now_secs();
    const std::string member = fresh_did();
    ASSERT_EQ(ask("POST", "/owner/api/spaces/" + address + "/members", json{{"did", member}}.dump()).status, 200);
    const std::string young = fresh_did();
    const std::string older = fresh_did();
    const std::string edge = fresh_did();
    const std::string null_declined = fresh_did();
    // Thirty days are 2,592,000 seconds. Edge is one second younger and still waits; the ask of
    // exactly that age does not. A `declined` that is null counts as not declined. The remaining
    // rows each break one condition: declined, from a member, an `at` that is text, negative,
    // fractional or absent, or a value that is no JSON object.
    const struct {
        std::string did;
        std::string value;
    } rows[] = {
        {young, ask_value(now - 10, "Young")},
        {older, ask_value(now - 100, "Older")},
        {edge, ask_value(now - 2'591'999, "Edge")},
        {null_declined, json{{"name", "Null"}, {"text", "let me in"}, {"at", now - 50}, {"declined", nullptr}}.dump()},
        {fresh_did(), ask_value(now - 2'592'000, "Thirty days")},
        {fresh_did(), json{{"name", "Declined"}, {"text", "x"}, {"at", now}, {"declined", now}}.dump()},
        {member, ask_value(now - 5, "Member")},
        {fresh_did(), ask_value(std::to_string(now), "Text at")},
        {fresh_did(), ask_value(-5, "Negative")},
        {fresh_did(), ask_value(static_cast<double>(now) - 0.5, "Fraction")},
        {fresh_did(), json{{"name", "No at"}, {"text", "x"}}.dump()},
        {fresh_did(), R"(["not", "an", "object"])"},
        {fresh_did(), "not json"},
    };
    for (const auto& row : rows) asked(address, row.did, row.value);

    EXPECT_EQ(listed(address), R"({"asks":[],"on":false})") << "requests are off";
    requests(address, true);
    // Written out because entry() has no `declined`; the listing passes the null on instead of
    // dropping it.
    const std::string null_entry =
        R"({"at":)" + std::to_string(now - 50) + R"(,"declined":null,"did":")" + null_declined +
        R"(","name":"Null","text":"let me in"})";
    // The ages run 2,591,999, 100, 50 and 10 seconds, while the rows were written in another
    // order, so the sorting is the listing's own.
    EXPECT_EQ(listed(address), R"({"asks":[)" + entry(now - 2'591'999, edge, "Edge") + "," +
                                   entry(now - 100, older, "Older") + "," + null_entry + "," +
                                   entry(now - 10, young, "Young") + R"(],"on":true})");

    // The door's view of the space is given the same, through the daemon's
    // side of the door.
    const auto link = daemon::daemon_link(*d).lock();
    // Checked before use, because lock() gives null when the daemon's side is gone.
    ASSERT_TRUE(link);
    const auto on = link->requests_on(address);
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
    const auto through_door = link->asks(address);
    ASSERT_TRUE(through_door);
    EXPECT_EQ(through_door->size(), 4u);

    // A second on the clock and the oldest is thirty days old.
    clock.advance(std::chrono::seconds(1));
    // Edge is now exactly 2,592,000 seconds old and drops out without any row having been written.
    EXPECT_EQ(listed(address).find(edge), std::string::npos);
    // Even Young, ten seconds old at the start, is past the limit now. The switch does not age:
    // the list empties but `on` stays true.
    clock.advance(std::chrono::seconds(2'592'000));
    EXPECT_EQ(listed(address), R"({"asks":[],"on":true})");
    requests(address, false);
    EXPECT_EQ(listed(address), R"({"asks":[],"on":false})");
}

TEST_F(OwnerAsks, TheSwitchCountsOnlyWhileItsWriterIsAManager) {
    const std::string address = created("switched");
    const std::string ana = fresh_did();
    // Called twice for the same person: the first call adds her, the second changes her role, and
    // both answer 200.
    const auto members = [&](const std::string& role) {
        ASSERT_EQ(ask("POST", "/owner/api/spaces/" + address + "/members",
                      json{{"did", ana}, {"role", role}}.dump())
                      .status,
                  200);
    };
    members("admin");
    asked(address, fresh_did(), ask_value(now_secs(), "Someone"));
    // Ana switched requests on while she managed the space.
    ASSERT_TRUE(daemon::put_row(*d, address, "settings/requests", "on", "member:" + ana, std::nullopt));
    EXPECT_NE(listed(address).find(R"("on":true)"), std::string::npos);
    EXPECT_NE(listed(address).find("Someone"), std::string::npos);
    // The settings row still says on and still names Ana as its writer; only her role has changed.
    // The writer's role is thus looked up when the asks are listed, not when the row is stored.
    members("collaborator");
    EXPECT_EQ(listed(address), R"({"asks":[],"on":false})");
    // The writer is now the daemon's own user, so it is the value that keeps the requests closed.
    ASSERT_TRUE(daemon::put_row(*d, address, "settings/requests", "yes", "member:" + d->user_did(), std::nullopt));
    EXPECT_EQ(listed(address), R"({"asks":[],"on":false})") << "only the word on opens it";
}

TEST_F(OwnerAsks, AnAcceptMakesAMemberAndADeclineMarksTheAsk) {
    const std::string address = created("answered");
    const std::string ana = fresh_did();
    const std::string ben = fresh_did();
    const std::string odd = fresh_did();
    asked(address, ana, ask_value(now_secs(), "Ana"));
    asked(address, ben, ask_value(now_secs(), "Ben"));
    // Valid JSON, but a text and not an object, so there is no field a decline could be added to.
    asked(address, odd, R"("just text")");
    // Taken after the asks are in, to show that no refusal below adds, changes or removes a row.
    const auto asks_before = rows_of(address, "ask/");
    const auto members_before = rows_of(address, "member/");
    // Owner is a known role and is refused for an ask with 400; Admin with a capital is no role at
    // all and fails with 422 while the body is read.
    const struct {
        std::string did;
        std::string body;
        std::string answer;
    } refused[] = {
        {fresh_did(), R"({"accept":true})", "400 nobody by that ID asked to join"},
        {ana, R"({"accept":true,"role":"owner"})", "400 an ask is answered with a role below owner"},
        {ana, R"({"accept":true,"role":"Admin"})",
         "422 the field `role` must be one of viewer, collaborator, admin, owner"},
        {ana, R"({"role":"viewer"})", "422 the body lacks the field `accept`"},
        {ana, R"({"accept":"yes"})", "422 the field `accept` must be true or false"},
        {odd, R"({"accept":false})", "400 that ask cannot be read"},
    };
    for (const auto& c : refused) EXPECT_EQ(said(answer(address, c.did, c.body)), c.answer) << c.body;
    EXPECT_EQ(rows_of(address, "ask/"), asks_before);
    EXPECT_EQ(rows_of(address, "member/"), members_before);
    // On a copy where the person holds no role, a decline is refused.
    const std::string theirs = hail::SigningKey::generate().address();
    copy("theirs", theirs);
    ASSERT_TRUE(daemon::put_row(*d, theirs, "ask/" + ana, ask_value(now_secs(), "Ana"), "member:" + ana, std::nullopt));
    EXPECT_EQ(said(answer(theirs, ana, R"({"accept":false})")), "400 answering a request takes the manager role");
    EXPECT_EQ(rows_of(theirs, "ask/").size(), 1u);

    (void)told();
    // Separates the two times: the ask keeps its `at`, now seven seconds back, and `declined` gets
    // the present second.
    clock.advance(std::chrono::seconds(7));
    // A decline takes no notice of the other fields. The owner role, refused with an accept above,
    // does not matter here.
    EXPECT_EQ(said(answer(address, ben, R"({"accept":false,"role":"owner","mine":1})")), "204 ");
    // Compared as parsed JSON, so the order of the stored keys plays no part; a field lost or
    // added would still fail.
    EXPECT_EQ(json::parse(row_at(address, "ask/" + ben)),
              json({{"name", "Ben"}, {"text", "let me in"}, {"at", now_secs() - 7}, {"declined", now_secs()}}));
    const auto notices = told();
    // Asks only that "waiting" is among the topics, since others may be announced along with it.
    EXPECT_NE(std::find(notices.begin(), notices.end(), "waiting"), notices.end());

    // Accepted, even after a decline: the member bears the ask's name and
    // the ask row is gone.
    for (const auto& [did, name] : {std::pair{ana, std::string("Ana")}, std::pair{ben, std::string("Ben")}}) {
        EXPECT_EQ(said(answer(address, did, R"({"accept":true,"role":"collaborator"})")), "204 ") << name;
        // "-" is what row_at gives for a row that is not there.
        EXPECT_EQ(row_at(address, "ask/" + did), "-");
        const std::string roster = ask("GET", "/owner/api/spaces/" + address + "/members").body;
        // The accept sends no name, so the one in the roster can only come from the ask.
        EXPECT_NE(roster.find(R"({"did":")" + did + R"(","role":"collaborator","name":")" + name + R"("})"),
                  std::string::npos)
            << roster;
    }
}

}  // namespace
}  // namespace tarnwick::web::owner_asks_test
