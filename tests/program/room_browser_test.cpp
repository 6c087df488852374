// The control room of the real program in headless Chromium: how it signs
// in (a code in its address, the token passed between the profile's tabs),
// what it draws and follows (spaces, a made space, files put from outside,
// folder by folder, sync state), who it hands its token to and takes one
// from after a restart, and when it reconnects its change stream and reads
// everything again, on the page's own clock. A screenshot of the open level is kept under the build folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "chromium.hpp"
#include "owner_api.hpp"
#include "running.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing::room_browser_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "0404040404040404040404040404040404040404040404040404040404040404";

class RoomBrowser : public TempFolderTest {
protected:
    void SetUp() override {
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
        daemon = std::make_unique<Running>(std::vector<std::string>{}, env());
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        port = base.substr(base.rfind(':') + 1);
    }
    Environment env() const { return owner_env(temp(), k_key); }
    std::string code() { return one_time_code(env()); }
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
    std::unique_ptr<Running> daemon;
    std::string base;
    std::string port;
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

}  // namespace
}  // namespace tarnwick::testing::room_browser_test
