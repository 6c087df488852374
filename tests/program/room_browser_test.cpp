// The control room of the real program in headless Chromium: how it signs
// in (a code in its address, the token passed between the profile's tabs),
// what it draws and follows (spaces, a made space, files put from outside,
// folder by folder, sync state), who it hands its token to and takes one
// from after a restart, and when it reconnects its change stream and reads
// everything again, on the page's own clock. A screenshot of the open level is kept under the build folder.
// Its pages for people and devices against three real programs: a space's
// members and an invitation, taking a link, the person's devices, and a
// new computer paired from the page, each page kept as a screenshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>

#include "chromium.hpp"
#include "room_program.hpp"
#include "owner_api.hpp"
#include "running.hpp"
#include "temp_folder.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::room_browser_test {
namespace {

namespace fs = std::filesystem;

class RoomBrowser : public RoomProgram {
protected:
    // The script's result, or null after recording why there is none.
    json browse(const char* script, std::vector<std::string> args) {
        const auto ran = run_browser(source_root() / "tests/program/browser" / script, args);
        if (ran.skip) {
            skipped = *ran.skip;
            return nullptr;
        }
        output = ran.output;
        EXPECT_TRUE(ran.result.is_object()) << ran.output;
        EXPECT_FALSE(ran.result.contains("error")) << ran.output;
        return ran.result.is_object() ? ran.result : json(nullptr);
    }
    std::string output;
    std::optional<std::string> skipped;
};

bool is_token(const json& value) {
    return value.is_string() && std::regex_match(value.get<std::string>(), std::regex("[0-9a-f]{64}"));
}

TEST_F(RoomBrowser, SignsInDrawsAndFollows) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path shot = shots / "room-open-level.png";
    fs::remove(shot);
    json r = browse("room_page.cjs", {port, code(), code(), shot.string()});
    if (skipped) GTEST_SKIP() << *skipped;
    ASSERT_TRUE(r.is_object());

    // The code left the address and became a session token of the tab.
    EXPECT_EQ(r["first"]["hash"], "") << output;
    EXPECT_EQ(r["first"]["href"], base + "/owner/") << output;
    EXPECT_TRUE(is_token(r["first"]["token"])) << output;
    EXPECT_EQ(r["first"]["spaces"], r["listed"]) << output;
    EXPECT_FALSE(r["listed"].empty()) << "a fresh profile has its home: " << output;

    // The second tab took the first's token without its clock moving.
    EXPECT_EQ(r["second"]["token"], r["first"]["token"]) << output;
    EXPECT_EQ(r["second"]["spaces"], r["listed"]) << output;
    EXPECT_EQ(r["second"]["waited_ms"], 0) << output;

    EXPECT_EQ(r["refused"], "a name is one plain segment: no slashes, and it does not start with a dot") << output;
    ASSERT_TRUE(r["made"].is_string()) << output;
    EXPECT_NE(std::find(r["after_make"].begin(), r["after_make"].end(), r["made"]), r["after_make"].end()) << output;
    EXPECT_EQ(r["selected"], r["made"]) << output;

    EXPECT_EQ(r["puts"], json::array({200, 200, 200})) << output;
    EXPECT_EQ(r["stayed"], true) << "the page reloaded: " << output;
    EXPECT_EQ(r["top"], json::array({"plans", "hello.txt"})) << "folders first: " << output;
    EXPECT_EQ(r["plans"]["entries"], json::array({"month.md", "week.md"})) << output;
    EXPECT_EQ(r["plans"]["here"], "plans") << output;

    // The sync state in words, as the daemon's answer says it.
    const json status = r["sync_api"]["status"];
    ASSERT_TRUE(status.is_object()) << output;
    const std::string shown = r["sync_shown"].get<std::string>();
    EXPECT_NE(shown.find(status.at("synced_at") == 0 ? "Not synced with another copy yet" : "Synced"), std::string::npos)
        << shown;
    const auto pending = status.at("pending").get<int>();
    if (pending > 0) {
        EXPECT_NE(shown.find(std::to_string(pending) + (pending == 1 ? " change" : " changes") + " to send"),
                  std::string::npos)
            << shown;
    }

    // A take whose join waits is not said as joined.
    EXPECT_EQ(r["taken_words"],
              json::parse(R"([["good", "You joined the space", "abc"],
                              ["good", "You took Ann’s invitation", "abc"],
                              ["bad", "You took the link, but the space is not joined yet", ""],
                              ["bad", "You took Ann’s invitation, but the space is not joined yet", ""],
                              ["bad", "You were removed from Trip", ""],
                              ["bad", "You were removed from this space", ""],
                              ["good", "You are already in Trip", "abc"],
                              ["good", "You are already in this space", "abc"],
                              ["good", "You took Ann’s invitation before", ""],
                              ["busy", "Waiting for Ann to answer", ""]])"))
        << output;
    const std::string whole = "This is not a whole link. Copy all of it again from where it was sent, and paste it here.";
    EXPECT_EQ(r["refusal_words"],
              json::parse(R"([["bad", "That link did not work", ")" + whole + R"("],
                              ["bad", "That link did not work", "The end of this link is damaged or cut off. Copy all of it again from where it was sent."],
                              ["bad", "That link did not work", "This link adds a computer to someone’s account; it is not an invitation to a space. Open it on the computer that is to be added."],
                              ["bad", "That link did not work", "that is your own invitation"],
                              ["bad", "That link did not work", ""]])"))
        << output;
    EXPECT_EQ(r["taken_kept"], json::parse(R"([["", ["#abc:def+code"]], ["#abc:def+code", []]])")) << output;

    // Words only: no raw JSON on the page, and nothing the policy blocked.
    const std::string text = r["text"].get<std::string>();
    EXPECT_EQ(text.find("{\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\":"), std::string::npos) << text;
    EXPECT_EQ(r["csp"], json::array()) << output;
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_TRUE(fs::exists(shot)) << shot;

    // A joined space is listed as such with its own status, and "Sync now"
    // asks the daemon and shows the status it answers.
    EXPECT_EQ(r["joined"]["group"], "Joined") << output;
    EXPECT_EQ(r["joined"]["name"], "Book club") << output;
    EXPECT_EQ(r["joined_before"], "Not synced with another copy yet2 changes to sendSync now") << output;
    EXPECT_EQ(r["joined_syncs"], 1) << output;
    EXPECT_EQ(r["joined_after"], "Synced 2 minutes agoUp to dateSync now") << output;

    // A page of the room's origin is handed the token when it asks; a frame
    // sandboxed to scripts inside it is handed nothing and reads no storage.
    EXPECT_EQ(r["channel"]["token"], r["first"]["token"]) << output;
    EXPECT_EQ(r["channel"]["inner"]["tokens"], 0) << output;
    EXPECT_EQ(r["channel"]["inner"]["storage"], "refused") << output;

    // Signed out as after a restart, the tab takes a token offered on the
    // channel, answers that it took it, and carries on live.
    EXPECT_EQ(r["stale"]["gone"], "This room is signed out") << output;
    EXPECT_EQ(r["stale"]["took"], true) << output;
    EXPECT_EQ(r["stale"]["kept"], true) << output;
    EXPECT_EQ(r["stale"]["gone_hidden"], true) << output;
}

// The stream is cut between the page and the daemon: each try to come back
// waits twice as long as the one before, up to 30 s; meanwhile everything
// is read again two minutes after the stream went down (not a moment
// sooner); a restart notice makes the next try come after 1 s.
TEST_F(RoomBrowser, StreamRetriesOnScheduleAndReadsAgain) {
    json r = browse("room_clock.cjs", {port, code()});
    if (skipped) GTEST_SKIP() << *skipped;
    ASSERT_TRUE(r.is_object());
    const int expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    ASSERT_EQ(r["waits"].size(), std::size(expected)) << output;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(r["waits"][i]["early"], 0) << "try " << i << " came early: " << output;
        EXPECT_EQ(r["waits"][i]["waited"], expected[i]) << "try " << i << ": " << output;
    }
    EXPECT_EQ(r["made"], 200) << output;
    EXPECT_EQ(r["before_reread"]["reads"], 0) << output;
    const json names = r["before_reread"]["names"];
    EXPECT_EQ(std::find(names.begin(), names.end(), "Made while cut off"), names.end()) << output;
    EXPECT_EQ(r["after_reread"]["reads"], 1) << output;
    EXPECT_EQ(r["after_reread"]["at"], 120000) << output;
    EXPECT_EQ(r["restart_early"], 0) << output;
    EXPECT_EQ(r["restart_wait"], 1000) << output;
}

// A first full read that fails, with no notice of the stream to come
// after it, is asked again until one lands: the room says what went wrong,
// then draws the spaces. A screenshot of it is kept under the build folder.
TEST_F(RoomBrowser, AFirstReadThatFailsIsAskedAgain) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path shot = shots / "room-first-read.png";
    fs::remove(shot);
    json r = browse("room_first_read.cjs", {port, code(), shot.string()});
    if (skipped) GTEST_SKIP() << *skipped;
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["said"], "not yet") << output;
    EXPECT_GE(r.value("asked", 0), 2) << output;
    EXPECT_FALSE(r["names"].empty()) << "a fresh profile has its home: " << output;
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_TRUE(fs::exists(shot)) << shot;
}

// A owns the space "Shared" with B in it as a collaborator (B's program
// need not run: the roster is A's); C is a fresh data root that takes the
// pairing link the page shows.
class RoomPeople : public TwoDaemons {
protected:
    void SetUp() override {
        TwoDaemons::SetUp();
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
        c.name = "C";
        c.data = temp() / "c";
        d.name = "D";
        d.data = temp() / "d";
    }
    void TearDown() override {
        if (c.running) stop(c);
        // D never became a profile: it leaves no signing-off child to wait for.
        if (d.running) {
            d.running->signal(SIGTERM);
            d.running->wait_exit();
        }
        TwoDaemons::TearDown();
    }
    // Starts `side` on a fresh root with the pairing link; the mark it
    // shows, or empty.
    std::string start_pairing(Side& side, std::string_view link) {
        return TwoDaemons::start_pairing(side, link, env_of(side));
    }
    // As the pairing tests run them: test mode, and no pairing reflector.
    Environment env_of(const Side& side) const {
        Environment e = env(side);
        e["TARNWICK1_TEST_MODE"] = "1";
        e["TARNWICK1_PAIR_REFLECTOR"] = "";
        return e;
    }
    Side c;
    Side d;
};

TEST_F(RoomPeople, MembersLinksDevicesAndPairing) {
    ASSERT_NO_FATAL_FAILURE(pair(roles::Role::collaborator));
    a.running = std::make_unique<Running>(a.words, env_of(a));
    ASSERT_TRUE(a.running->wait_out("\n  lookups  : ")) << a.running->out() << a.running->err();
    const std::string base = web_base(*a.running);
    ASSERT_FALSE(base.empty()) << a.running->out();
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);

    // C and D are started with the links the page shows, as a person types them.
    std::string c_mark;
    std::string d_mark;
    const auto ran = run_browser(
        source_root() / "tests/program/browser/room_people.cjs",
        {base.substr(base.rfind(':') + 1), one_time_code(env_of(a)), shots.string(), address, b.person},
        [&](std::string_view line) {
            if (line.starts_with("PAIR ") && !c.running) c_mark = start_pairing(c, line.substr(5));
            if (line.starts_with("DECLINE ") && !d.running) d_mark = start_pairing(d, line.substr(8));
        });
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const std::string& output = ran.output;
    const json& r = ran.result;
    ASSERT_TRUE(r.is_object()) << output;
    // The script's error first: a long output is cut from its middle.
    ASSERT_FALSE(r.contains("error")) << r["error"] << "\n"
                                      << output << (c.running ? c.running->out() + c.running->err() : "")
                                      << (d.running ? d.running->out() + d.running->err() : "");

    // The roster as the daemon answers it, each with its role in words,
    // Owners first; the Owner cannot be removed, the collaborator can.
    ASSERT_EQ(r["members_shown"].size(), r["members_api"].size()) << output;
    ASSERT_FALSE(r["members_shown"].empty()) << output;
    EXPECT_EQ(r["members_shown"][0]["role"], "Owner") << output;
    const std::map<std::string, std::string> words{
        {"viewer", "Viewer"}, {"collaborator", "Collaborator"}, {"admin", "Manager"}, {"owner", "Owner"}};
    for (const json& api : r["members_api"]) {
        const auto shown = std::find_if(r["members_shown"].begin(), r["members_shown"].end(),
                                        [&](const json& m) { return m["did"] == api["did"]; });
        ASSERT_NE(shown, r["members_shown"].end()) << api.dump() << output;
        EXPECT_EQ((*shown)["role"], words.at(api["role"].get<std::string>())) << output;
        EXPECT_EQ((*shown)["removable"], api["role"] != "owner") << output;
    }
    const auto is_b = [&](const json& m) { return m["did"] == b.person; };
    const auto b_shown = std::find_if(r["members_shown"].begin(), r["members_shown"].end(), is_b);
    ASSERT_NE(b_shown, r["members_shown"].end()) << output;
    EXPECT_EQ((*b_shown)["name"], "B") << output;
    EXPECT_EQ((*b_shown)["role"], "Collaborator") << output;
    const auto is_a = [&](const json& m) { return m["did"] == a.person; };
    const auto a_shown = std::find_if(r["members_shown"].begin(), r["members_shown"].end(), is_a);
    ASSERT_NE(a_shown, r["members_shown"].end()) << output;
    EXPECT_EQ((*a_shown)["name"], "You") << output;
    EXPECT_EQ((*a_shown)["role"], "Owner") << output;

    // An invitation: a link with its QR code; else the route's own
    // sentence, plainly, and never the error layer.
    const json& invite = r["invite_shown"];
    EXPECT_EQ(invite["error_layer"], false) << output;
    const int invite_status = r["invite_api"]["status"].get<int>();
    if (invite_status == 200) {
        EXPECT_EQ(invite["kind"], "link") << output;
        EXPECT_TRUE(std::regex_match(invite["link"].get<std::string>(), std::regex("#[^:]+:[^+]+\\+[0-9a-f]{24}"))) << output;
        EXPECT_EQ(invite["role"], "collaborator") << output;
        EXPECT_GT(invite["qr_width"].get<int>(), 0) << output;
    } else {
        EXPECT_EQ(invite["kind"], "said") << output;
        EXPECT_EQ(invite["text"], r["invite_api"]["text"]) << output;
    }

    // Removed behind a confirm: gone from the roster, on the page and at
    // the daemon.
    EXPECT_EQ(r["remove_asked"], "Remove B?") << output;
    EXPECT_EQ(std::find_if(r["members_after"].begin(), r["members_after"].end(), is_b), r["members_after"].end())
        << output;
    EXPECT_EQ(r["members_shown_after"].size(), r["members_after"].size()) << output;

    // Taking a link: what the route answers, in words.
    const json& take = r["take_shown"];
    EXPECT_EQ(take["error_layer"], false) << output;
    // This computer keeps the space: the daemon's refusal in its words.
    EXPECT_EQ(r["take_api"]["status"].get<int>(), 400) << output;
    EXPECT_EQ(take["tone"], "bad") << output;
    EXPECT_NE(take["text"].get<std::string>().find(r["take_api"]["text"].get<std::string>()), std::string::npos)
        << output;

    // The devices on record, this computer on, with its state in words.
    ASSERT_EQ(r["devices_shown"].size(), r["devices_api"].size()) << output;
    ASSERT_EQ(r["devices_api"].size(), 1u) << output;
    EXPECT_EQ(r["devices_shown"][0]["id"], r["devices_api"][0]["id"]) << output;
    EXPECT_EQ(r["devices_shown"][0]["name"], r["devices_api"][0]["name"]) << output;
    EXPECT_EQ(r["devices_shown"][0]["state"], "good") << output;
    EXPECT_TRUE(r["devices_shown"][0]["words"].get<std::string>().starts_with("On, ")) << output;
    EXPECT_EQ(r["devices_shown"][0]["removable"], false) << "this computer: " << output;

    // The pairing link as text, as the command, and as a QR code.
    const std::string link = r["offer"]["link"].get<std::string>();
    EXPECT_TRUE(std::regex_search(link, std::regex("\\+[0-9a-f]{32}$"))) << link;
    EXPECT_EQ(r["offer"]["command"], "tarnwick --pair '" + link + "'") << output;
    EXPECT_GT(r["offer"]["qr_width"].get<int>(), 0) << output;
    ASSERT_TRUE(c.running) << "the link was never printed: " << output;

    // C's claim, with the mark C shows, answered "shared" in the page.
    ASSERT_FALSE(c_mark.empty()) << c.running->out() << c.running->err();
    EXPECT_EQ(r["claim_api"]["mark"], c_mark) << output;
    EXPECT_EQ(r["claim_shown"]["mark"], c_mark) << output;
    EXPECT_EQ(r["claim_shown"]["answers"], json::array({"mine", "shared", "no"})) << output;
    EXPECT_EQ(r["claim_shown"]["badge"], true) << output;
    EXPECT_TRUE(r["claim_after"].is_null()) << output;
    ASSERT_TRUE(c.running->wait_err("daemon: a device of " + a.person)) << c.running->out() << c.running->err();
    EXPECT_EQ(r["devices_after_pairing"].size(), 2u) << output;
    // The new computer runs the program: it is asked, never taken for a
    // browser.
    ASSERT_EQ(r["paired_words"].size(), 1u) << output;
    EXPECT_FALSE(r["paired_words"][0].get<std::string>().starts_with("Used through a browser")) << output;

    // C removed behind a confirm: its record gone, a removal row written
    // for it (it runs the program).
    EXPECT_TRUE(r["device_remove_asked"].get<std::string>().starts_with("Remove ")) << output;
    EXPECT_EQ(r["devices_after_removal"], json::array({r["devices_api"][0]["id"]})) << output;
    ASSERT_EQ(r["removed_rows"].size(), 1u) << output;
    EXPECT_EQ(r["removed_rows"][0]["device"], r["removed_device"]) << output;
    EXPECT_EQ(r["removed_rows"][0]["mine"], false) << output;

    // Answers stood in for: each device state and claim kind in words, and
    // a minted invitation drawn as text and as a QR code.
    EXPECT_EQ(r["stood_in_states"]["older"], "On, with an older Tarnwick") << output;
    EXPECT_EQ(r["stood_in_states"]["away"], "Off, or out of reach") << output;
    const json& claims = r["stood_in_claims"];
    EXPECT_EQ(claims["shared_only"]["answers"],
              json::parse(R"([{"answer":"mine","disabled":true},{"answer":"shared","disabled":false},)"
                          R"({"answer":"no","disabled":false}])")) << output;
    EXPECT_NE(claims["shared_only"]["text"].get<std::string>().find("it can only be a shared computer"), std::string::npos)
        << output;
    EXPECT_NE(claims["shared_only"]["text"].get<std::string>().find("It looks like the old laptop"), std::string::npos)
        << output;
    for (const char* kind : {"tap", "agent"})
        EXPECT_EQ(claims[kind]["answers"],
                  json::parse(R"([{"answer":"yes","disabled":false},{"answer":"no","disabled":false}])"))
            << kind << ": " << output;
    EXPECT_EQ(claims["tap"]["title"], "One of your computers asks for its key to start") << output;
    EXPECT_EQ(claims["agent"]["title"], "An agent asks to come in: Helper") << output;
    EXPECT_EQ(r["stood_in_invite"]["role"], "admin") << output;
    EXPECT_EQ(r["stood_in_invite"]["link"], r["stood_in_link"]) << output;
    EXPECT_NE(r["stood_in_invite"]["words"].get<std::string>().find("Manager"), std::string::npos) << output;
    EXPECT_GT(r["stood_in_invite"]["qr_width"].get<int>(), 0) << output;

    // Nothing a person would call an error: no 500 and no 501, no error
    // layer, no raw JSON, nothing the policy blocked.
    for (const auto& answer : r["answers"]) EXPECT_LT(answer["status"].get<int>(), 500) << answer.dump();
    EXPECT_EQ(r["error_layer"], false) << output;
    // D, answered no: it stops, refused, and no record is made for it.
    ASSERT_TRUE(d.running) << output;
    EXPECT_EQ(r["declined_mark"], d_mark) << output;
    EXPECT_NE(d.running->wait_exit(), 0) << d.running->err();
    EXPECT_NE(d.running->err().find("the person did not accept this device (declined)"), std::string::npos)
        << d.running->err();
    d.running.reset();
    EXPECT_EQ(r["devices_after_decline"], r["devices_after_removal"]) << output;

    EXPECT_EQ(r["phone_overflow"], false) << "the page is wider than a phone: " << output;
    for (const auto& [page, text] : r["texts"].items()) {
        EXPECT_EQ(text.get<std::string>().find("{\""), std::string::npos) << page << ": " << text;
        EXPECT_EQ(text.get<std::string>().find("\":"), std::string::npos) << page << ": " << text;
    }
    EXPECT_EQ(r["csp"], json::array()) << output;
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    for (const char* name : {"members", "take", "pairing", "claim", "devices", "invite-link", "devices-phone"})
        EXPECT_TRUE(fs::exists(shots / ("room-" + std::string(name) + ".png"))) << name;
}

}  // namespace
}  // namespace tarnwick::testing::room_browser_test
