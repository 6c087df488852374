// The room's What's new page on a managed program in Debian's Chromium: the
// running version and the release log, Check now bringing the offer, the
// switch for checks off and on as tray.json keeps it, and Install and
// restart followed through the restart to the program started again
// through the profile's link. Screenshots under the build folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "chromium.hpp"
#include "managed_root.hpp"
#include "owner_api.hpp"

namespace tarnwick::testing::updates_browser_test {
namespace {

namespace fs = std::filesystem;

class UpdatesPage : public ManagedRootTest {
protected:
    UpdatesPage() : ManagedRootTest("7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c") {}
};

TEST_F(UpdatesPage, CheckSwitchInstallAndBack) {
    if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    const Environment e = managed_env();
    auto daemon = start_managed(e, through().string());
    ASSERT_TRUE(daemon);
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path code_file = temp() / "fresh-code";
    std::unique_ptr<Running> again;
    const auto ran = run_browser(source_root() / "tests/program/browser/room_updates.cjs",
                                 {port(), one_time_code(e), (temp() / "tray.json").string(), code_file.string(),
                                  shots.string()},
                                 [&](std::string_view line) {
                                     if (line != "restarting") return;
                                     EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
                                     again = start_managed(e, through().string());
                                     spill(code_file, one_time_code(e) + "\n");
                                 });
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    ASSERT_TRUE(r.is_object()) << ran.output;
    // What the program said is the other half of a page that never drew.
    ASSERT_FALSE(r.contains("error")) << ran.output << "\n" << (again ? again->err() : daemon->err());
    EXPECT_EQ(r["page_errors"], json::array()) << ran.output;
    EXPECT_EQ(r["csp"], json::array()) << ran.output;
    EXPECT_EQ(r["title"], "What's new");

    const std::string running = "You run Tarnwick " + std::string(k_version) + ".";
    EXPECT_EQ(r["before"]["running"], running) << ran.output;
    EXPECT_EQ(r["before"]["offer"], nullptr);
    const json& releases = r["before"]["releases"];
    ASSERT_TRUE(releases.is_array() && !releases.empty()) << ran.output;
    bool listed = false;
    for (const auto& entry : releases) {
        EXPECT_GT(entry["bullets"], 0) << entry.dump();
        EXPECT_EQ(entry["bold"], entry["bullets"]) << "each bullet opens in bold: " << entry.dump();
        EXPECT_EQ(entry["stars"], false) << "the Markdown's marks are drawn, not shown: " << entry.dump();
        if (entry["release"] == k_version) listed = true;
    }
    EXPECT_TRUE(listed) << ran.output;

    EXPECT_EQ(r["checked"], "Checked for updates.");
    EXPECT_EQ(r["offered"]["offer"], "1.2.0") << ran.output;
    EXPECT_EQ(r["offered"]["offer_text"], "Tarnwick 1.2.0 is available");
    EXPECT_EQ(r["switched_off"], json::parse(R"({"said":"Tarnwick no longer checks for updates by itself.","kept":false,"drawn":false})"))
        << ran.output;
    EXPECT_EQ(r["switched_on"], json::parse(R"({"said":"Tarnwick checks for updates every day.","kept":true,"drawn":true})"))
        << ran.output;
    EXPECT_EQ(r["confirm_title"], "Install Tarnwick 1.2.0 and restart?");
    EXPECT_EQ(r["restarting"], "Tarnwick is restarting onto the new version…");
    EXPECT_EQ(link(), "../app/1.2.0");
    ASSERT_TRUE(again);
    const json after = r.value("after", json::object());
    EXPECT_EQ(after.value("running", std::string()), running) << ran.output;
    EXPECT_FALSE(after.value("releases", json::array()).empty()) << ran.output;
    EXPECT_TRUE(fs::exists(shots / "room-whats-new.png"));
    stop_managed(*again);
}

}  // namespace
}  // namespace tarnwick::testing::updates_browser_test
