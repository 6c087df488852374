// The room's What's new page over the real program: the frame updates on
// offer drawn from a folder catalog of the test's own, one taken from the
// page, one that needs a newer Tarnwick drawn with its reason and its
// button off, one refused for what it asks and then allowed. Screenshots
// under the build folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frames/manifest.hpp"
#include "frames/updates.hpp"
#include "room_program.hpp"
#include "substrate/test_relay.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::frame_updates_browser_test {
namespace {

namespace fs = std::filesystem;

// Sets up three frames installed at 2026-03-01 whose folder catalog already holds them at
// 2026-04-01, then lets a browser script take the updates. SetUp writes frames, catalog and vault
// while the program is stopped, and the next start finds them. The test then checks two things:
// what the script saw on the page, and what the frame folders hold on disk.
class NewsPage : public RoomProgram {
protected:
    void SetUp() override {
        RoomProgram::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that call, so without this
        // check the code below would go on to use `daemon`.
        if (IsSkipped() || HasFatalFailure()) return;
        daemon->signal(SIGTERM);
        ASSERT_EQ(daemon->wait_exit(), 0) << daemon->err();
        // Matched by index with `ids` and added to the catalog's copy alone. The installed board
        // therefore never had the `net` permission, which is why its update has something new to
        // ask for.
        const std::string extra[] = {"", R"(,"app_version_min":"99.0")",
                                     R"(,"frame_type":"Tandem","permissions_backend":{"net":["example.org"]})"};
        const char* ids[] = {"notes", "clock", "board"};
        for (int i = 0; i < 3; ++i) {
            put(ids[i], "2026-03-01", "", profile() / "frames" / ids[i]);
            // The source stamped here is the same path the vault lists under `catalogs` below.
            ASSERT_TRUE(updates::stamp(profile() / "frames" / ids[i], catalog().string(), ids[i], "2026-03-01"));
            spill(profile() / "frames" / ids[i] / "data" / "kept.txt", ids[i]);
            put(ids[i], "2026-04-01", extra[i], catalog() / "frames" / ids[i]);
        }
        {
            // The block ends before `start()`, so the test's own vault handle and the key variable
            // are gone by the time the program runs again.
            const ScopedEnv key{"TARNWICK1_VAULT_KEY", k_key};
            auto vault = vault::Vault::open(profile());
            ASSERT_TRUE(vault);
            ASSERT_TRUE(vault->first->put_json("catalogs", std::vector<std::string>{catalog().string()}));
        }
        start();
    }
    fs::path profile() const { return temp() / "accounts" / "default"; }
    fs::path catalog() const { return temp() / "catalog"; }
    // `extra` is spliced in after the closing quote of the version, so it is either empty or
    // starts with a comma: clock's manifest ends
    // `"modified_at":"2026-04-01","app_version_min":"99.0"}`. The id must start with a lower-case
    // ASCII letter for the capital to come out right, as "notes" gives "Notes".
    static void put(const std::string& id, const std::string& version, const std::string& extra, const fs::path& at) {
        std::string name = id;
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
        spill(at / "frame.json", R"({"name":")" + name + R"(","modified_at":")" + version + "\"" + extra + "}");
        spill(at / "index.html", "<p>" + id + " " + version + "</p>");
    }
};

TEST_F(NewsPage, Drawn) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path offers = shots / "room-frame-updates.png";
    const fs::path consent = shots / "room-frame-updates-consent.png";
    // Pictures left by an earlier run would satisfy the existence checks at the end.
    fs::remove(offers);
    fs::remove(consent);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_news.cjs",
                                 {port, code(), offers.string(), consent.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    ASSERT_TRUE(r.is_object()) << ran.output;
    ASSERT_FALSE(r.contains("error")) << ran.output;
    EXPECT_EQ(r["page_errors"], json::array()) << ran.output;
    EXPECT_EQ(r["csp"], json::array()) << ran.output;
    EXPECT_EQ(r["title"], "What's new");
    EXPECT_EQ(r["hash"], "#/news");
    EXPECT_EQ(r["section"], "Frame updates");
    // Ordered by id, not as SetUp made them, so `offered[1]` below is clock. Board is not blocked
    // here: its new permission matters only once the update is taken.
    const json offered = json::parse(R"([
        {"id":"board","name":"Board","versions":"2026-03-01 → 2026-04-01","blocked":null,"disabled":false},
        {"id":"clock","name":"Clock","versions":"2026-03-01 → 2026-04-01","blocked":"Needs Tarnwick 99.0 or later","disabled":true},
        {"id":"notes","name":"Notes","versions":"2026-03-01 → 2026-04-01","blocked":null,"disabled":false}])");
    EXPECT_EQ(r["offers"], offered) << ran.output;
    EXPECT_EQ(r["done"], "Notes is up to date.");
    EXPECT_EQ(r["after_notes"], json::parse(R"(["board","clock"])"));
    EXPECT_EQ(r["consent"]["said"], "this frame asks for access you have not allowed yet") << ran.output;
    EXPECT_EQ(r["consent"]["asks"], json::parse(R"(["to reach example.org"])")) << ran.output;
    EXPECT_EQ(r["left"], json::array({offered[1]})) << ran.output;
    EXPECT_EQ(r["after_board"], json::parse(R"(["clock"])"));
    EXPECT_EQ(r["reloaded"], "What's new");
    // The page is replaced while the file under `data`, written after the stamp, stays.
    for (const char* id : {"notes", "board"}) {
        EXPECT_EQ(slurp(profile() / "frames" / id / "index.html"), std::string("<p>") + id + " 2026-04-01</p>");
        EXPECT_EQ(slurp(profile() / "frames" / id / "data" / "kept.txt"), id);
    }
    EXPECT_EQ(slurp(profile() / "frames" / "clock" / "index.html"), "<p>clock 2026-03-01</p>");
    EXPECT_TRUE(fs::exists(offers));
    EXPECT_TRUE(fs::exists(consent));
}

}  // namespace
}  // namespace tarnwick::testing::frame_updates_browser_test
