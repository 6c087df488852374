// The profiles of a data root through the owner API: the list with the
// tray's flag and whether a discard would be taken, the switch, rename and
// discard asks with their refusals, the tray's one read of what is pending
// on the held clock, and the grants other than `local` kept out.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "daemon/tray_asks.hpp"
#include "web/site.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_profiles_test {
namespace {

using std::chrono::seconds;
using testing::as;

// The status takes three characters and a blank, so the body starts at offset 4.
std::string said(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }

// Folders stand for profiles that are not running, and start brings up the one under test.
// Requests go straight to the site with their principal already set, so no token takes part.
class OwnerProfiles : public testing::DaemonTest {
protected:
    // The daemon of the profile, under the tray or not, with its site.
    void start(const std::string& name, bool tray) {
        // A test may start twice: the new daemon is made while d still holds the first one. What
        // was pending belongs to a daemon, so a second start begins with nothing asked.
        d = make(name);
        // A failure here leaves only this function, and the calling test goes on.
        ASSERT_TRUE(d);
        // The flag decides what the routes offer. Without it a switch and a discard are refused,
        // and a rename answers null.
        d->tray().supervised = tray;
        site = full_router(d, timers.after());
    }
    // A folder of another profile that is not running.
    void folder(const std::string& name) { std::filesystem::create_directories(profile(name)); }

    // The default arguments send no body under the local grant. A discard and the reads need
    // nothing more.
    Response ask(std::string method, const std::string& path, std::optional<std::string> body = std::nullopt,
                 daemon::Principal who = as(daemon::Grant::local)) {
        Request r;
        r.method = std::move(method);
        r.target = "/owner/api/profiles" + path;
        if (body) {
            r.body = std::move(*body);
            r.headers.emplace_back("Content-Type", "application/json");
        }
        r.peer = "127.0.0.1";
        r.principal = std::move(who);
        // The answer has to arrive before serve returns, as the callback writes to this local. If
        // none comes, a status of 0 goes back, which matches no expectation.
        std::optional<Response> answer;
        site->serve(std::move(r), [&answer](Response got) { answer = std::move(got); });
        EXPECT_TRUE(answer) << "no answer to " << path;
        return answer ? std::move(*answer) : Response{0, {}, {}};
    }
    std::string switch_to(const std::string& body) { return said(ask("POST", "/switch", body)); }
    // Reading clears what is pending, so this call changes state even inside an expectation, and a
    // second one in a row gives null.
    std::string taken() { return said(ask("GET", "/switch")); }

    testing::HandTimers timers;
    std::shared_ptr<daemon::Daemon> d;
    std::shared_ptr<Site> site;
};

TEST_F(OwnerProfiles, TheListOutsideTheTrayOffersNoDiscard) {
    folder("default");
    start("work", false);
    EXPECT_EQ(said(ask("GET", "")),
              R"(200 {"discard":false,"profiles":[)"
              R"({"current":false,"label":"default","name":"default","port":null,"running":false},)"
              R"({"current":true,"label":"work","name":"work","port":41000,"running":true}],"tray":false})");
    // Outside the tray the refusals differ in kind: switch and discard answer 400, while rename
    // answers 200 with null. None of them leaves anything for the read at the end.
    EXPECT_EQ(switch_to(R"({"new":true})"), "400 start Tarnwick from the tray to switch profiles");
    EXPECT_EQ(said(ask("POST", "/rename", R"({"name":"Home"})")), "200 null") << "nothing to rename outside the tray";
    EXPECT_EQ(said(ask("POST", "/discard")), "400 only Tarnwick's tray can cancel an account");
    EXPECT_EQ(taken(), "200 null");
}

TEST_F(OwnerProfiles, SwitchTargetsByName) {
    folder("default");
    // With default and default_2 both present, a new profile without a name becomes default_3. A
    // null name counts as no name.
    start("default_2", true);
    // "Default" and "default-2" hold letters, yet they get the refusal of "!!!" and not the one
    // for a name already in use. The profile that is running is itself accepted as a target.
    const struct {
        std::string body;
        std::string answer;
    } cases[] = {
        {R"({"new":true})", R"(200 {"name":"default_3","ok":true})"},
        {R"({"new":true,"name":null})", R"(200 {"name":"default_3","ok":true})"},
        {R"({"new":true,"name":"Work Notes"})", R"(200 {"name":"work_notes","ok":true})"},
        {R"({"new":true,"name":"!!!"})", "400 a profile's name needs a letter or a number"},
        {R"({"new":true,"name":"Default"})", "400 a profile's name needs a letter or a number"},
        {R"({"new":true,"name":"default-2"})", "400 a profile's name needs a letter or a number"},
        {R"({"name":"work"})", "400 no profile named work"},
        {R"({})", "400 no profile named "},
        {R"({"name":"default"})", R"(200 {"name":"default","ok":true})"},
        {R"({"name":"default_2"})", R"(200 {"name":"default_2","ok":true})"},
        {R"({"name":"../default"})", "400 no profile named ../default"},
        {R"({"name":7})", "422 the field `name` must be text or null"},
        {R"({"new":"yes"})", "422 the field `new` must be true or false"},
    };
    // Each turn first clears what is pending, so the read after the switch can show only the ask
    // of this case.
    for (const auto& c : cases) {
        (void)taken();
        const std::string got = switch_to(c.body);
        EXPECT_EQ(got, c.answer) << c.body;
        if (got.starts_with("200")) {
            // Skips "200 " to reach the JSON. The folded name from the answer must be the one
            // handed to the tray.
            const std::string target = json::parse(got.substr(4))["name"];
            EXPECT_EQ(taken(), R"(200 {"name":")" + target + R"(","rename":false})") << c.body;
        } else {
            EXPECT_EQ(taken(), "200 null") << "a refusal stores nothing: " << c.body;
        }
    }
    // Made only after the loop, because a case there relies on there being no profile named work.
    // "Work" then folds to the taken name.
    folder("work");
    EXPECT_EQ(switch_to(R"({"new":true,"name":"Work"})"), "400 there is already a profile named work");
}

TEST_F(OwnerProfiles, ANewProfileInARootOfNamedOnesIsDefault) {
    start("work", true);
    // No default exists here, so the new profile gets the plain name without a number.
    EXPECT_EQ(switch_to(R"({"new":true})"), R"(200 {"name":"default","ok":true})");
}

TEST_F(OwnerProfiles, RenameOnlyAnUnnamedProfile) {
    folder("work");
    // default_2 still counts as unnamed, so it may be renamed.
    start("default_2", true);
    EXPECT_EQ(said(ask("POST", "/rename", R"({"name":"Home"})")), R"(200 {"folder":"home","ok":true})");
    EXPECT_EQ(said(ask("POST", "/rename", R"({"name":"default"})")), "400 a profile's name needs a letter or a number");
    EXPECT_EQ(said(ask("POST", "/rename", R"({"name":"Work"})")), "400 there is already a profile named work");
    EXPECT_EQ(said(ask("POST", "/rename", R"({})")), "422 missing field `name`");
    // Three refusals came after the accepted rename, and home is still pending.
    EXPECT_EQ(taken(), R"(200 {"name":"home","rename":true})") << "refusals left the first ask";

    // The switch is left unread on purpose, so that the rename after it has something to replace.
    EXPECT_EQ(switch_to(R"({"name":"work"})"), R"(200 {"name":"work","ok":true})");
    EXPECT_EQ(said(ask("POST", "/rename", R"({"name":"Office"})")), R"(200 {"folder":"office","ok":true})");
    EXPECT_EQ(taken(), R"(200 {"name":"office","rename":true})") << "a rename replaces a pending switch";

    // A profile that has a name answers like one outside the tray, with 200 and null, even though
    // the tray flag is set.
    start("work", true);
    EXPECT_EQ(said(ask("POST", "/rename", R"({"name":"Home"})")), "200 null");
    EXPECT_EQ(taken(), "200 null") << "a named profile stores nothing";
}

TEST_F(OwnerProfiles, TheTrayReadsEachAskOnceWhileItIsYoungerThanThreeSeconds) {
    // A second profile is needed, since a discard is refused for the only account.
    folder("work");
    start("default", true);
    // Seventeen characters reach as far as "tr", enough to tell true from false without fixing the
    // rest of the list.
    EXPECT_EQ(said(ask("GET", "")).substr(0, 17), R"(200 {"discard":tr)");
    EXPECT_EQ(switch_to(R"({"name":"work"})"), R"(200 {"name":"work","ok":true})");
    // Replaces the switch to work. The discard that follows is kept beside it, and one read
    // returns both and clears both.
    EXPECT_EQ(switch_to(R"({"new":true,"name":"Later"})"), R"(200 {"name":"later","ok":true})");
    EXPECT_EQ(said(ask("POST", "/discard")), R"(200 {"ok":true})");
    clock.advance(seconds(2));
    EXPECT_EQ(taken(), R"(200 {"discard":true,"name":"later","rename":false})") << "the second switch, with the discard";
    EXPECT_EQ(taken(), "200 null");

    EXPECT_EQ(said(ask("POST", "/discard")), R"(200 {"ok":true})");
    // With no switch pending, the answer leaves out `name` and `rename` altogether.
    EXPECT_EQ(taken(), R"(200 {"discard":true})");

    EXPECT_EQ(switch_to(R"({"name":"work"})"), R"(200 {"name":"work","ok":true})");
    EXPECT_EQ(said(ask("POST", "/discard")), R"(200 {"ok":true})");
    // Two seconds was still young enough above, and exactly three is too old, for the switch and
    // the discard alike.
    clock.advance(seconds(3));
    EXPECT_EQ(taken(), "200 null") << "three seconds old is dropped";
    EXPECT_EQ(taken(), "200 null");
}

TEST_F(OwnerProfiles, DiscardOnlyAnAccountStillBeingSetUp) {
    start("default", true);
    EXPECT_EQ(said(ask("POST", "/discard")), "400 this is the only account on this computer");
    // The flag in the list has to agree with the refusal, so the page does not offer a discard
    // that would fail.
    EXPECT_EQ(json::parse(ask("GET", "").body)["discard"], false);
    folder("work");
    // With two profiles the first refusal no longer applies. This one falls to the next rule, as
    // work already has a name.
    start("work", true);
    EXPECT_EQ(said(ask("POST", "/discard")), "400 only an account still being set up can be canceled");
    EXPECT_EQ(taken(), "200 null");
}

TEST_F(OwnerProfiles, OnlyTheLocalGrantReachesAnyRoute) {
    folder("work");
    // Under the tray and with a second profile, the local grant could switch and discard here, so
    // the 403 comes from the grant alone.
    start("default", true);
    const std::string refusal = "403 this one is done on the machine that keeps the vault";
    for (const daemon::Grant grant : {daemon::Grant::manage, daemon::Grant::home, daemon::Grant::agent}) {
        EXPECT_EQ(said(ask("GET", "", std::nullopt, as(grant))), refusal);
        EXPECT_EQ(said(ask("POST", "/switch", R"({"name":"work"})", as(grant))), refusal);
        EXPECT_EQ(said(ask("GET", "/switch", std::nullopt, as(grant))), refusal);
        EXPECT_EQ(said(ask("POST", "/rename", R"({"name":"Home"})", as(grant))), refusal);
        EXPECT_EQ(said(ask("POST", "/discard", std::nullopt, as(grant))), refusal);
    }
    // Read under the local grant, which would see anything the refused requests had stored.
    EXPECT_EQ(taken(), "200 null") << "nothing was asked";
}

}  // namespace
}  // namespace tarnwick::web::owner_profiles_test
