// The room's People page in headless Chromium against the real program,
// its rows put on the stopped profile by the daemon's own writers: each
// panel drawn from the owner API, each action's change read back from the
// API and the stopped profile, each refusal shown in its panel in the
// daemon's words. A screenshot of each panel is kept under the build
// folder.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "chromium.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "homes_fixture.hpp"
#include "owner_api.hpp"

namespace tarnwick::testing::people_browser_test {
namespace {

namespace fs = std::filesystem;

// Makes a well-formed did:dht DID from a fresh key that is dropped at once. No record is ever
// published for it, which is what the "no record for ... on any relay" refusals below depend on.
std::string someone() { return "did:dht:" + hail::SigningKey::generate().address(); }

class PeoplePage : public HomesProgram {
protected:
    void SetUp() override {
        HomesProgram::SetUp();
        // A skip raised in SetUp keeps the test body from running, so without a browser no profile
        // is made and no program started.
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    }
    Home home;
};

// One run of the script gives one report, and the checks after it only read that report until the
// program is stopped and its rows are read back.
TEST_F(PeoplePage, PanelsActAndSayRefusals) {
    a.name = "A";
    ASSERT_NO_FATAL_FAILURE(make(a, home));
    // Handed to the script as JSON too, so the page's actions and the checks here speak of the
    // same DIDs. The newcomer and the stranger get no row beforehand.
    const json who = {{"bo", someone()},  {"cy", someone()},  {"dee", someone()},
                      {"eve", someone()}, {"fay", someone()}, {"gus", someone()},
                      {"hal", someone()}, {"newcomer", someone()}, {"stranger", someone()}};
    // `who` is const, so a lookup adds nothing: the name must be one of its keys.
    const auto did = [&](const char* name) { return who[name].get<std::string>(); };
    on_side(a, [&](daemon::Daemon& d) {
        ASSERT_TRUE(daemon::set_book(d, did("bo"), "Bo"));
        ASSERT_TRUE(daemon::set_book(d, did("cy"), "Cy"));
        // Read once, so that the ages of all the rows are counted from the same second.
        const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
        ASSERT_TRUE(daemon::me_put(d, daemon::k_follow_prefix, did("dee"),
                                   json{{"did", did("dee")}, {"name", "Dee"}, {"since", now - 60}}));
        ASSERT_TRUE(daemon::me_put(d, daemon::k_follow_prefix, did("eve"), json{{"did", did("eve")}, {"since", now}}));
        // Twenty-five followers two hours apart: twelve first heard today.
        for (std::uint64_t i = 0; i < 25; ++i) {
            // The ages are i * 7200 seconds: i = 11 gives 79200, two hours short of a day, and i =
            // 12 gives 86400, a full day. That leaves the slow browser run two hours before the
            // count of twelve could change.
            const std::string f = someone();
            ASSERT_TRUE(daemon::me_put(d, daemon::k_follower_prefix, f,
                                       json{{"did", f}, {"first", now - i * 7200}, {"last", now}}));
        }
        ASSERT_TRUE(daemon::take_knock(d, did("fay"), "Hello from Fay").ok());
        ASSERT_TRUE(daemon::take_knock(d, did("gus"), "Are you there?").ok());
        // Hal starts out blocked and must be gone from the list at the end, where Fay alone is
        // left.
        ASSERT_TRUE(daemon::block(d, did("hal")));
    });
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    const std::string base = web_base(*a.running);
    ASSERT_FALSE(base.empty()) << a.running->out();
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);

    const auto ran = run_browser(source_root() / "tests/program/browser/room_people_page.cjs",
                                 {base.substr(base.rfind(':') + 1), one_time_code(env(a)), shots.string(), who.dump()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    const std::string& output = ran.output;
    ASSERT_TRUE(r.is_object()) << output;
    // Fatal, as the check before it is: a run that stopped early lacks the members read below.
    ASSERT_FALSE(r.contains("error")) << output << a.running->err();
    EXPECT_EQ(r["csp"], json::array()) << output;
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_EQ(r["error_layer"], false) << "refusals are shown in their panels: " << output;
    EXPECT_EQ(r["hash"], "#/people");
    EXPECT_EQ(r["reloaded_hash"], "#/people");
    EXPECT_EQ(r["link_current"], "page");

    // Drawn from the rows put there.
    EXPECT_EQ(r["counts"], "25 followers, 12 new today") << output;
    // The 25 follower rows come in two parts, 20 at first and the remaining 5 as older ones.
    EXPECT_EQ(r["followers_first"], 20);
    EXPECT_EQ(r["followers_older"], 5);
    bool dee_named = false;
    // Each pair is a DID and the text shown for it. Only the start of the text is compared, and
    // the flag stays false if Dee's row is missing altogether.
    for (const json& pair : r["following_names"])
        if (pair[0] == did("dee")) dee_named = pair[1].get<std::string>().starts_with("Dee");
    EXPECT_TRUE(dee_named) << r["following_names"].dump();

    // The refusals, in the daemon's words.
    EXPECT_EQ(r["said"]["book"], "that name is a paragraph");
    EXPECT_EQ(r["name_kept"], std::string(81, 'n')) << "a refused name stays in its field";
    // Eve has a follow row but no published record, so reading her fails while the row itself
    // stays, as the list of followed DIDs below confirms.
    EXPECT_EQ(r["said"]["following"], "no record for " + did("eve") + " on any relay");
    EXPECT_EQ(r["said"]["knock_nobody"], "no record for " + did("stranger") + " on any relay");
    EXPECT_EQ(r["said"]["knock_long"], "a knock is one line of up to 140 characters");
    EXPECT_EQ(r["said"]["blocked"], "not a did:dht DID: " + did("stranger") + " x");
    EXPECT_EQ(r["remove_asked"], "Take Cy out of your book?");
    EXPECT_TRUE(r["block_asked"].get<std::string>().starts_with("Block ")) << r["block_asked"];
    EXPECT_TRUE(r["newcomer_shown"].get<std::string>().starts_with("Newcomer")) << r["newcomer_shown"];

    // What the actions left, as the API answers it.
    EXPECT_EQ(r["api"]["book"], json::parse(R"([{"did":")" + did("bo") + R"(","name":"Bo Renamed"}])"));
    std::vector<std::string> followed;
    for (const auto& f : r["api"]["following"]) followed.push_back(f["did"]);
    // The DIDs come from random keys, so their order differs from run to run; both lists are
    // sorted before they are compared.
    std::ranges::sort(followed);
    std::vector<std::string> want{did("eve"), did("newcomer")};
    std::ranges::sort(want);
    EXPECT_EQ(followed, want);
    EXPECT_EQ(r["api"]["knocks"], json::array()) << "Gus dismissed, Fay blocked";
    ASSERT_EQ(r["api"]["blocked"].size(), 1u) << r["api"]["blocked"];
    EXPECT_EQ(r["api"]["blocked"][0]["did"], did("fay"));
    EXPECT_EQ(r["shots"].size(), 14u);

    stop(a);
    on_side(a, [&](daemon::Daemon& d) {
        const auto blocks = daemon::me_entries(d, daemon::k_block_prefix);
        // Fatal, so that a wrong count leaves the lambda before blocks[0] is read.
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0]["did"], did("fay"));
        EXPECT_TRUE(daemon::me_entries(d, daemon::k_aside_prefix).empty()) << "set aside and brought back";
        // Eve and the newcomer again, now counted in the stored rows: Dee's row is really gone,
        // not just left out of the API's answer.
        EXPECT_EQ(daemon::me_entries(d, daemon::k_follow_prefix).size(), 2u);
    });
}

}  // namespace
}  // namespace tarnwick::testing::people_browser_test
