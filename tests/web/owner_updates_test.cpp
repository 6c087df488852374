// The owner's update routes over the router: the release log as it is
// built in, the switch for the daily check written into tray.json with the
// keys other programs keep there, the refusals of hostile bodies, of an
// agent and of a profile outside a data root, and the check and install of
// a profile that is neither managed nor under the tray.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/profiles.hpp"
#include "daemon/tray_asks.hpp"
#include "release/tray.hpp"
#include "tarnwick/version.hpp"
#include "web/owner_updates.hpp"
#include "web/path_rules.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_updates_test {
namespace {

class OwnerUpdates : public RosterSite {
protected:
    std::filesystem::path tray_file() const { return temp() / "tray.json"; }
    std::string tray_text() const { return testing::slurp(tray_file()); }
    void write_tray(const std::string& text) const { std::ofstream(tray_file()) << text; }
};

TEST_F(OwnerUpdates, TheBuiltInLogAndTheRunningVersion) {
    const Response answer = ask("GET", "/owner/api/releases");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json got = json::parse(answer.body);
    EXPECT_EQ(got["version"], k_version);
    EXPECT_EQ(answer.body.find(R"({"releases":[)"), 0u) << "keys in byte order";
    const json& list = got["releases"];
    ASSERT_FALSE(list.empty());
    // The log keeps the shape the page draws: dated versions, each opening
    // with a bold bullet; "Unreleased" only first.
    bool running = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& e = list[i];
        ASSERT_TRUE(e["notes"].is_string());
        EXPECT_EQ(e["notes"].get<std::string>().rfind("- **", 0), 0u) << e.dump();
        if (e["version"].is_null()) {
            EXPECT_EQ(i, 0u) << "only the newest entry may be unreleased";
            continue;
        }
        const std::string date = e["date"].is_string() ? e["date"].get<std::string>() : "";
        EXPECT_TRUE(date.size() == 10 && date[4] == '-' && date[7] == '-') << e.dump();
        if (e["version"] == k_version) running = true;
    }
    EXPECT_TRUE(running) << "the running version has its entry";
}

TEST_F(OwnerUpdates, TheSwitchKeepsWhatOthersWrote) {
    write_tray(R"({"active":"work","salt":"00112233445566778899aabbccddeeff","check":true,"checked":7,"tray_size":3})");
    EXPECT_EQ(said(ask("PUT", "/owner/api/update_check", R"({"on":false})")), R"(200 {"on":false})");
    release::Tray kept = release::Tray::parse(tray_text());
    EXPECT_FALSE(kept.check);
    EXPECT_EQ(kept.active, "work");
    EXPECT_EQ(kept.checked, 7u);
    EXPECT_EQ(kept.salt, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(kept.carried.at("tray_size"), 3);
    EXPECT_EQ(said(ask("PUT", "/owner/api/update_check", R"({"on":true,"other":1})")), R"(200 {"on":true})");
    EXPECT_TRUE(release::Tray::parse(tray_text()).check);

    // Bodies that are not JSON (400) or carry no boolean `on` (422), and
    // callers that may not: nothing changes.
    const std::string before = tray_text();
    const struct {
        std::string body;
        int status;
    } hostile[] = {
        {"not json", 400}, {std::string(R"({"on":false)") + '\0' + "}", 400}, {"{}", 422}, {R"({"on":"false"})", 422},
        {R"({"on":0})", 422}, {R"({"on":null})", 422}, {"[true]", 422},
    };
    for (const auto& h : hostile)
        EXPECT_EQ(ask("PUT", "/owner/api/update_check", h.body).status, h.status) << h.body;
    daemon::Principal agent = testing::as(daemon::Grant::agent);
    agent.agent = "helper";
    for (const auto& [method, route] : {std::pair{"PUT", "update_check"}, std::pair{"POST", "update"},
                                        std::pair{"POST", "update/check"}})
        EXPECT_EQ(said(ask(method, std::string("/owner/api/") + route, R"({"on":false})", agent)),
                  "403 " + std::string(k_agent_refused))
            << route;
    EXPECT_EQ(tray_text(), before);
}

TEST_F(OwnerUpdates, NeitherManagedNorUnderTheTray) {
    EXPECT_EQ(said(ask("POST", "/owner/api/update/check")),
              "400 start Tarnwick from the Tarnwick icon to check for updates");
    EXPECT_EQ(said(ask("POST", "/owner/api/update")), "400 install the update from the Tarnwick icon");
    // Under the tray both are handed to it.
    d->tray().supervised = true;
    EXPECT_EQ(said(ask("POST", "/owner/api/update/check")), R"(200 {"ok":true})");
    EXPECT_EQ(profiles::take_tray_ask(*d), "check");
    EXPECT_EQ(said(ask("POST", "/owner/api/update")), "400 there is no update to install");
    write_tray(R"({"available":{"version":"99.0","notes":"n","pub_date":"d","url":"https://example.invalid/r","signature":"s"}})");
    EXPECT_EQ(said(ask("POST", "/owner/api/update")), R"(200 {"version":"99.0"})");
    EXPECT_EQ(profiles::take_tray_ask(*d), "install");
}

TEST_F(OwnerUpdates, AProfileOutsideADataRootHasNoSwitch) {
    auto outside = daemon::Daemon::make(temp() / "elsewhere" / "work", daemon::ListenAddress{"127.0.0.1", 41001}, {}, clock);
    ASSERT_TRUE(outside) << outside.error().message;
    auto router = full_router(*outside, timers.after(), [this](std::function<void()> work) { runtime.blocking(std::move(work)); });
    std::swap(site, router);
    EXPECT_EQ(said(ask("PUT", "/owner/api/update_check", R"({"on":false})")),
              "400 this profile is kept outside a data root");
    (*outside)->tray().set_managed(release::Managed::at(temp() / "managed", "work", "http://127.0.0.1:9/"));
    EXPECT_EQ(said(ask("POST", "/owner/api/update/check")), "400 not a managed profile");
    EXPECT_EQ(said(ask("POST", "/owner/api/update")), "400 there is no update to install");
    std::swap(site, router);
    EXPECT_FALSE(std::filesystem::exists(temp() / "elsewhere" / "tray.json"));
}

TEST(UpdateCheckBody, OnlyABooleanOn) {
    EXPECT_EQ(update_check_req(json{{"on", false}})->on, false);
    EXPECT_EQ(update_check_req(json{{"on", true}, {"x", 1}})->on, true);
    EXPECT_FALSE(update_check_req(json::object()));
    EXPECT_FALSE(update_check_req(json{{"on", 1}}));
}

}  // namespace
}  // namespace tarnwick::web::owner_updates_test
