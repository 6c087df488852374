// The room's Account page in headless Chromium against the real program,
// started under the tray and with a frame of its home asking for a named
// key (tests/program/browser/room_account_page.cjs): the key set, the ask
// allowed, the agents prompt copied, and a new account asked for, each
// checked against the daemon; a screenshot of each section.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "chromium.hpp"
#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "owner_api.hpp"
#include "running.hpp"
#include "shell.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::account_browser_test {
namespace {

namespace fs = std::filesystem;

// The program runs twice over one temporary folder: the first run leaves a home on disk,
// plant_frame() then adds a frame and its session to that home, and the second run starts with
// them in place. A browser script does the clicking and returns one JSON result, which the test
// compares field by field. start() sets both `daemon` and `port`, so it has to come before
// anything that talks to the page.
class AccountPage : public TempFolderTest {
protected:
    static constexpr const char* k_key = "1919191919191919191919191919191919191919191919191919191919191919";

    void SetUp() override {
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    }
    void TearDown() override {
        // Null when the test was skipped for want of a browser, or when it stopped between the two
        // runs.
        if (!daemon) return;
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
    }
    fs::path folder() const { return temp() / "accounts" / "default"; }
    // Both runs and the one-time code take their environment from here, so they share the same
    // folder and key.
    Environment env() const {
        Environment all = owner_env(temp(), k_key);
        all["TARNWICK1_SUPERVISED"] = "1";
        return all;
    }
    // The tray holds a supervised program's standard input open.
    void start() {
        daemon = std::make_unique<Running>(std::vector<std::string>{}, env(), true);
        // Waiting for this line comes first, because the web address is looked up from the running
        // program straight afterwards.
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        const std::string base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        port = base.substr(base.rfind(':') + 1);
    }
    // A library frame declaring the key, as a session of the home.
    void plant_frame() {
        spill(folder() / "frames" / "weather" / "frame.json",
              R"({"name":"Weather","frame_type":"Tandem",)"
              R"("permissions_backend":{"keys":{"weather":"reads the forecast"}}})");
        spill(folder() / "frames" / "weather" / "public" / "index.html", "<p>weather</p>");
        spill(folder() / "frames" / "weather" / "frame.ts",
              "export default { async fetch() { return new Response('forecast'); } };\n");
        // Only a record marked as home receives the session. Its `frame` value has to equal the
        // folder name used above, as that is what ties the two together.
        for (auto& [dir, record] : space::all(folder(), Env::system())) {
            if (!record.home) continue;
            space::Session session;
            session.id = "weather_1";
            session.frame = "weather";
            session.title = "Weather";
            record.sessions.push_back(session);
            // A fatal assertion leaves only this helper, not the test, which is why callers wrap
            // it in ASSERT_NO_FATAL_FAILURE.
            ASSERT_TRUE(record.save(dir));
        }
    }

    std::unique_ptr<Running> daemon;
    std::string port;
};

TEST_F(AccountPage, KeyAllowPromptAndNewAccount) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The program is stopped before its records are edited, so the files do not change beneath it
    // and the next start reads the new session.
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->err();
    daemon.reset();
    ASSERT_NO_FATAL_FAILURE(plant_frame());
    ASSERT_NO_FATAL_FAILURE(start());

    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path keys = shots / "room-account-keys.png";
    const fs::path agents = shots / "room-account-agents.png";
    const fs::path accounts = shots / "room-account-accounts.png";
    // Pictures left by an earlier run would satisfy the existence check at the end, so they are
    // removed first.
    for (const auto& shot : {keys, agents, accounts}) fs::remove(shot);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_account_page.cjs",
                                 {port, one_time_code(env()), keys.string(), agents.string(), accounts.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    ASSERT_TRUE(r.is_object()) << ran.output;
    ASSERT_FALSE(r.contains("error")) << ran.output << daemon->err();
    EXPECT_EQ(r["page_errors"], json::array()) << ran.output;
    EXPECT_EQ(r["csp"], json::array()) << ran.output;
    EXPECT_EQ(r["place"]["hash"], "#/account");
    EXPECT_EQ(r["place"]["title"], "Account");
    EXPECT_EQ(r["place"]["current"], "page");

    EXPECT_EQ(r["before"]["keys"][0]["set"], false) << ran.output;
    // Null means nobody has decided yet, which is different from a refusal. The later `allowed`
    // check sees the answer given in the page.
    EXPECT_EQ(r["before"]["keys"][0]["uses"][0]["granted"], nullptr) << "the frame asked when it started";
    EXPECT_EQ(r["set"]["api"], true);
    EXPECT_EQ(r["set"]["field"], "") << "the value is not kept in the page";
    EXPECT_EQ(r["set"]["in_page"], false);
    EXPECT_EQ(r["set"]["in_answer"], false);
    EXPECT_EQ(r["allowed"], true);

    EXPECT_EQ(r["agents_status"], 200);
    EXPECT_EQ(r["agents_listed"], 0) << "no agent knocked";
    EXPECT_EQ(r["agents_empty_said"], true);
    EXPECT_EQ(r["prompt"]["same"], true) << ran.output;
    EXPECT_EQ(r["prompt"]["shown"], true);
    // Only the first 40 characters are compared, hence the broken last word; wording after them
    // can change without touching this line.
    EXPECT_EQ(r["prompt"]["starts"], "I use Tarnwick, and it's connected to yo");

    EXPECT_EQ(r["tray_took"], R"({"name":"work_notes","rename":false})") << ran.output;
    // The request for a new account is handed over once: the first take returns it and the second
    // finds null.
    EXPECT_EQ(r["tray_again"], "null");
    for (const auto& shot : {keys, agents, accounts}) EXPECT_TRUE(fs::exists(shot)) << shot;
}

}  // namespace
}  // namespace tarnwick::testing::account_browser_test
