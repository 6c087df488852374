// The control room's place in the address and its words when it cannot
// sign in, against the real program in headless Chromium: Back, Forward
// and Reload inside the room, a restart with the room open (signed out in
// plain words, then carrying on from the link `tarnwick code --url`
// prints), and the entrance opened from the banner's `control:` address.
// No page load may log a complaint about its policy. Screenshots land in
// screenshots/place/ in the build folder.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "chromium.hpp"
#include "room_program.hpp"
#include "owner_api.hpp"
#include "running.hpp"
#include "shell.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing::room_place_browser_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_fresh = "run tarnwick code --url on this computer and open the link it prints";

class RoomPlace : public RoomProgram {
protected:
    // The link `tarnwick code --url` prints, as a person would copy it.
    std::string code_url() {
        const Ran ran = run({"code", "--url"}, env());
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        return ran.out.substr(0, ran.out.find('\n'));
    }
    static fs::path shots() {
        const fs::path dir = fs::path(TARNWICK_BINARY_DIR) / "screenshots" / "place";
        fs::create_directories(dir);
        return dir;
    }
    json browse(const std::string& script, std::vector<std::string> args,
                const std::function<void(std::string_view)>& on_line = {}) {
        const auto browser = run_browser(source_root() / "tests/program/browser" / script, args, on_line);
        if (browser.skip) {
            skipped = *browser.skip;
            return json::object();
        }
        output = browser.output;
        EXPECT_TRUE(browser.result.is_object()) << browser.output;
        EXPECT_FALSE(browser.result.contains("error")) << browser.output;
        return browser.result.is_object() ? browser.result : json::object();
    }
    std::optional<std::string> skipped;
    std::string output;
};

TEST_F(RoomPlace, BackForwardAndReloadStayInsideTheRoom) {
    const std::string signin = code();
    json r = browse("room_place.cjs", {port, signin, shots().string()});
    if (skipped) GTEST_SKIP() << *skipped;
    EXPECT_EQ(r["put"], 200) << output;
    const std::string space = r.value("space", std::string());
    ASSERT_FALSE(space.empty()) << output;

    // Each place the person moved to, as the address names it and the room
    // draws it.
    struct Place {
        std::string hash;
        const char* title;
        const char* here;  // the folder named last in the crumbs, or null
        std::vector<std::string> entries;
        const char* current;  // the sidebar's page marked current, or null
    };
    const std::string at = "#/space/" + space;
    const Place places[] = {
        {"", "Spaces", nullptr, {}, nullptr},
        {at, "Trip notes", nullptr, {"Plans & ideas"}, nullptr},
        {at + "/Plans%20%26%20ideas", "Trip notes", "Plans & ideas", {"week #1"}, nullptr},
        {at + "/Plans%20%26%20ideas/week%20%231", "Trip notes", "week #1", {"note.md"}, nullptr},
        {"#/devices", "Your devices", nullptr, {}, "devices-link"},
        {"#/take", "Take a link", nullptr, {}, "take-link"},
    };
    const json walk = r.value("walk", json::array());
    ASSERT_EQ(walk.size(), std::size(places)) << output;
    for (std::size_t i = 0; i < std::size(places); ++i) {
        const auto& p = places[i];
        const json& w = walk[i];
        EXPECT_EQ(w["hash"], p.hash) << i;
        EXPECT_EQ(w["search"], "") << i;
        EXPECT_EQ(w["title"], p.title) << i;
        EXPECT_EQ(w["here"], p.here ? json(p.here) : json(nullptr)) << i;
        EXPECT_EQ(w["entries"], json(p.entries)) << i;
        EXPECT_EQ(w["current"], p.current ? json(p.current) : json(nullptr)) << i;
        EXPECT_EQ(w["selected"], i >= 1 && i <= 3 ? json(space) : json(nullptr)) << i;
    }
    EXPECT_EQ(r["history_walked"].get<int>() - r["history_start"].get<int>(), 5) << "one entry per move";

    // Back returned through every place to the overview, Forward and Reload
    // came back to the same folder, still signed in on a fresh page.
    const json back = r.value("back", json::array());
    ASSERT_EQ(back.size(), walk.size() - 1) << output;
    for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], walk[walk.size() - 2 - i]) << i;
    const json forward = r.value("forward", json::array());
    ASSERT_EQ(forward.size(), 3u) << output;
    for (std::size_t i = 0; i < forward.size(); ++i) EXPECT_EQ(forward[i], walk[i + 1]) << i;
    EXPECT_EQ(r["reloaded"], walk[3]) << output;
    EXPECT_EQ(r["reloaded_fresh"], true) << output;
    EXPECT_EQ(r["reloaded_token"], r["token"]) << output;
    EXPECT_EQ(r["reloaded_gone_hidden"], true) << output;
    EXPECT_EQ(r["after_reload_back"], walk[2]) << output;
    EXPECT_EQ(r["after_reload_forward"], walk[3]) << output;
    EXPECT_EQ(r["reloaded_devices"], walk[4]) << output;
    EXPECT_EQ(r["at_waiting"], walk[4]) << output;
    EXPECT_EQ(r["unknown"], walk[0]) << output;
    // The tab's first blank page, and the room's one entry: the overview
    // took the place of the unknown space.
    EXPECT_EQ(r["unknown_history"], 2) << output;

    // Neither the code nor the token was ever in the address.
    const std::string token = r.value("token", std::string());
    ASSERT_EQ(token.size(), 64u) << output;
    ASSERT_FALSE(r["hrefs"].empty()) << output;
    for (const auto& href : r["hrefs"]) {
        EXPECT_EQ(href.get<std::string>().find(token), std::string::npos) << href;
        if (href.get<std::string>() != base + "/owner/#" + signin) {
            EXPECT_EQ(href.get<std::string>().find(signin), std::string::npos) << href;
        }
    }
    EXPECT_EQ(r["policy"], json::array()) << output;
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    for (const char* name : {"space", "folder", "devices", "take", "reloaded"})
        EXPECT_TRUE(fs::exists(shots() / ("place-" + std::string(name) + ".png"))) << name;
}

TEST_F(RoomPlace, RestartSaysWhatToDoThenGoesOn) {
    const fs::path link_file = temp() / "fresh-link";
    json r = browse("room_restart.cjs", {port, code(), link_file.string(), shots().string()},
                    [&](std::string_view line) {
                        if (line != "live") return;
                        daemon->signal(SIGTERM);
                        EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
                        start();
                        spill(link_file, code_url() + "\n");
                    });
    if (skipped) GTEST_SKIP() << *skipped;
    EXPECT_EQ(r["put"], 200) << output;
    EXPECT_NE(r.value("link", std::string()).find("/owner/enter?go=settings#"), std::string::npos) << output;

    // While signed out the room stays at its place and says what to do.
    const json before = r.value("before", json::object());
    EXPECT_EQ(before["here"], "letters") << output;
    EXPECT_EQ(r["signed_out"]["hash"], before["hash"]) << output;
    EXPECT_EQ(r["signed_out"]["token"], nullptr) << output;

    // Every word the layer showed is one that holds: that the program
    // stopped and its sign-ins with it, or that the room is signed out,
    // each naming the command; none promises the room carries on alone.
    const std::map<std::string, std::string> holds = {
        {"Tarnwick stopped", "Its sign-ins ended with it. Once it runs again, " + std::string(k_fresh) +
                                 ": this room then carries on where it was."},
        {"This room is signed out", "To carry on, " + std::string(k_fresh) + ": this room then carries on where it was."},
    };
    const json shown = r.value("shown", json::array());
    ASSERT_FALSE(shown.empty()) << output;
    for (const auto& seen : shown) {
        const std::string title = seen.value("title", std::string());
        ASSERT_TRUE(holds.contains(title)) << seen.dump();
        EXPECT_EQ(seen["text"], holds.at(title)) << seen.dump();
        EXPECT_EQ(seen["code"], json::array({"tarnwick code --url"})) << seen.dump();
    }
    EXPECT_EQ(shown.back()["title"], "This room is signed out") << output;

    // The link opened beside it signed the room in again, at the same place.
    const json after = r.value("after", json::object());
    EXPECT_EQ(after["hash"], before["hash"]) << output;
    EXPECT_EQ(after["here"], "letters") << output;
    EXPECT_EQ(after["entries"], json::array({"draft.md"})) << output;
    EXPECT_EQ(after["stream"], "live") << output;
    EXPECT_EQ(after["gone_hidden"], true) << output;
    EXPECT_TRUE(std::regex_match(after.value("token", std::string()), std::regex("[0-9a-f]{64}"))) << output;
    EXPECT_NE(after["token"], before["token"]) << output;
    EXPECT_EQ(r["policy"], json::array()) << output;
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    for (const char* name : {"restart-signed-out.png", "restart-carried-on.png"}) EXPECT_TRUE(fs::exists(shots() / name));
}

TEST_F(RoomPlace, TheEntranceSaysHowToGetInWhereALinkIsNoWayIn) {
    // The banner's control address: with no terminal it carries no code.
    std::smatch found;
    const std::string banner = daemon->out();
    ASSERT_TRUE(std::regex_search(banner, found, std::regex("\n  control  : (\\S+)  \\(run `tarnwick code --url`")))
        << banner;
    const std::string spent_code = code();
    const std::string answer = curl("-X POST -H 'Content-Type: application/json' --data '{\"code\":\"" + spent_code +
                                    "\"}' " + base + "/owner/api/session");
    ASSERT_NE(answer.find(" 200"), std::string::npos) << answer;
    const json cases = {
        {"banner", found[1].str()},
        {"spent", base + "/owner/enter?go=settings#" + spent_code},
        {"malformed", base + "/owner/enter?go=settings#" + spent_code.substr(0, 20)},
    };
    json r = browse("enter_words.cjs", {shots().string(), cases.dump()});
    if (skipped) GTEST_SKIP() << *skipped;

    struct Words {
        const char* name;
        const char* said;
        std::string hint;
    };
    const Words words[] = {
        {"banner", "This link is not a way in",
         "This address needs a one-time code to sign you in. To get in, " + std::string(k_fresh) + "."},
        {"spent", "This link no longer works",
         "A link works once, and not after this computer restarts. For a fresh one, " + std::string(k_fresh) + "."},
        {"malformed", "This link is not a way in",
         "Open the link exactly as it came. For a fresh one, " + std::string(k_fresh) + "."},
    };
    for (const auto& w : words) {
        const json c = r["cases"].value(w.name, json::object());
        EXPECT_EQ(c["said"], w.said) << w.name << ": " << output;
        EXPECT_EQ(c["hint"], w.hint) << w.name << ": " << output;
        EXPECT_EQ(c["commands"], json::array({"tarnwick code --url"})) << w.name;
        EXPECT_EQ(c["token"], nullptr) << w.name;
        EXPECT_EQ(c.value("href", std::string()).find('#'), std::string::npos) << w.name;
        EXPECT_TRUE(fs::exists(shots() / ("enter-" + std::string(w.name) + ".png"))) << w.name;
    }
    EXPECT_EQ(r["policy"], json::array()) << output;
}

}  // namespace
}  // namespace tarnwick::testing::room_place_browser_test
