// The owner's update routes on the real program. A managed profile on a
// root of the test's own, its releases served from loopback and signed with
// Debian's minisign: the install answers its version, says "restarting" to
// the feed and exits; the test, as the service manager, starts it again
// through the profile's link. A bad signature keeps it serving. With
// TARNWICK1_AUTO_UPDATE=1 the first tick installs and restarts by itself.
// Under the tray both asks stop nothing; outside both they are refused; the
// switch writes tray.json keeping what the tray keeps there.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "managed_root.hpp"
#include "owner_api.hpp"
#include "release/tray.hpp"
#include "shell.hpp"

namespace tarnwick::testing::update_routes_program_test {
namespace {

namespace fs = std::filesystem;

class UpdateRoutes : public ManagedRootTest {
protected:
    UpdateRoutes() : ManagedRootTest("7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b") {}

    std::string base() const { return "http://127.0.0.1:" + port(); }
    // "<body> <status>" of one owner request with the session of `token`.
    std::string owner(const std::string& token, const std::string& method, const std::string& route,
                      const std::string& body = "") const {
        std::string args = "-X " + method + " -H 'Authorization: Bearer " + token + "' ";
        if (!body.empty()) args += "-H 'Content-Type: application/json' --data '" + body + "' ";
        return curl(args + base() + "/owner/api/" + route);
    }
    // The update server's checks so far (every request but the download's).
    std::size_t checks() const {
        std::size_t n = 0;
        for (const auto& p : server.paths()) n += p != "/release";
        return n;
    }
};

TEST_F(UpdateRoutes, InstallRestartsOntoTheNew) {
    const Environment e = managed_env();
    auto daemon = start_managed(e, through().string());
    ASSERT_TRUE(daemon);
    const std::string token = owner_token(base(), e);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(owner(token, "POST", "update"), "there is no update to install 400");

    // Checks switched off: a check asked by the person still runs.
    EXPECT_EQ(owner(token, "PUT", "update_check", R"({"on":false})"), R"({"on":false} 200)");
    EXPECT_FALSE(release::Tray::parse(slurp(temp() / "tray.json")).check);
    EXPECT_EQ(owner(token, "POST", "update/check"), R"({"ok":true} 200)");
    EXPECT_EQ(checks(), 1u);
    ASSERT_TRUE(release::Tray::parse(slurp(temp() / "tray.json")).available);

    std::string installed;
    const FeedWake wake = wake_on([&](const std::string& q) { return owner(token, "GET", q); },
                                  [&](int) { installed = owner(token, "POST", "update"); });
    EXPECT_EQ(installed, R"({"version":"1.2.0"} 200)");
    // The route's own notice comes first; the stop's follows it.
    FeedWake next = wake;
    for (int i = 0; i < 5 && next.status == 200 && next.topic != "restarting"; ++i)
        next = read_wake(owner(token, "GET", "events?wait=60&after=" + std::to_string(next.seq)));
    EXPECT_EQ(next.topic, "restarting") << wake.answer << " then " << next.answer;
    EXPECT_TRUE(daemon->wait_out("daemon: Tarnwick 1.2.0 is in place; restarting onto it\n")) << daemon->out();
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
    EXPECT_EQ(link(), "../app/1.2.0");
    EXPECT_EQ(slurp(old_path()), old_program);

    // The service manager starts it again through the link.
    auto again = start_managed(e, through().string());
    ASSERT_TRUE(again);
    EXPECT_EQ(healthz(), "ok 200");
    EXPECT_EQ(through_link(), "1.2.0\n");
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(again->pid()) / "exe"), fs::canonical(TARNWICK_PROGRAM));
    const std::string fresh = owner_token(base(), e);
    EXPECT_NE(owner(fresh, "GET", "releases").find(R"("version":")" + std::string(k_version) + "\"}"), std::string::npos);
    stop_managed(*again);
}

TEST_F(UpdateRoutes, ABadSignatureKeepsTheRunningVersionServing) {
    const Environment e = managed_env();
    auto daemon = start_managed(e, through().string());
    ASSERT_TRUE(daemon);
    const std::string token = owner_token(base(), e);
    Signer stranger(temp() / "stranger");
    const std::string bytes = bundle_bytes({k_offered, TARNWICK_PROGRAM});
    offer(bytes, stranger.sign(bytes));
    EXPECT_EQ(owner(token, "POST", "update/check"), R"({"ok":true} 200)");
    const std::string refused = owner(token, "POST", "update");
    EXPECT_TRUE(refused.starts_with("the update's signature does not verify: ")) << refused;
    EXPECT_TRUE(refused.ends_with(" 400")) << refused;
    EXPECT_EQ(link(), std::string("../app/") + k_version);
    EXPECT_FALSE(fs::exists(root() / "app" / k_offered));
    EXPECT_EQ(healthz(), "ok 200");
    EXPECT_EQ(::kill(daemon->pid(), 0), 0);
    EXPECT_EQ(daemon->out().find("restarting onto it"), std::string::npos);
    stop_managed(*daemon);
}

TEST_F(UpdateRoutes, AutomaticUpdatesInstallOnTheFirstTick) {
    Environment e = managed_env();
    e["TARNWICK1_AUTO_UPDATE"] = "1";
    auto daemon = start_managed(e, through().string());
    ASSERT_TRUE(daemon);
    // The one wait of the first delay: at most 45 s, then the install.
    EXPECT_TRUE(daemon->wait_out("daemon: Tarnwick 1.2.0 is in place; restarting onto it\n", std::chrono::seconds(120)))
        << daemon->out() << daemon->err();
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
    EXPECT_EQ(link(), "../app/1.2.0");
    EXPECT_EQ(checks(), 1u);
    EXPECT_EQ(daemon->out().find("is available;"), std::string::npos) << "an install is not hinted";
}

TEST_F(UpdateRoutes, UnderTheTrayAndOutsideBoth) {
    // Under the tray: both asks are handed to it and nothing stops.
    fs::create_directories(temp());
    spill(temp() / "tray.json",
          R"({"active":"default","check":true,"tray_only":[1,2],"available":{"version":"99.0.0","notes":"n",)"
          R"("pub_date":"d","url":"https://example.invalid/r","signature":"s"}})");
    Environment tray = env();
    tray["TARNWICK1_SUPERVISED"] = "1";
    {
        Running daemon({}, tray, true);
        ASSERT_TRUE(daemon.wait_out("\n  lookups  : ")) << daemon.out() << daemon.err();
        const std::string token = owner_token(base(), tray);
        EXPECT_EQ(owner(token, "POST", "update/check"), R"({"ok":true} 200)");
        EXPECT_EQ(owner(token, "POST", "update"), R"({"version":"99.0.0"} 200)");
        EXPECT_EQ(owner(token, "PUT", "update_check", R"({"on":false})"), R"({"on":false} 200)");
        EXPECT_TRUE(owner(token, "PUT", "update_check", "{}").ends_with(" 422"));
        EXPECT_TRUE(owner(token, "PUT", "update_check", "on").ends_with(" 400"));
        EXPECT_EQ(checks(), 0u) << "the routes hand the check to the tray; none reaches the server";
        EXPECT_EQ(healthz(), "ok 200");
        const release::Tray kept = release::Tray::parse(slurp(temp() / "tray.json"));
        EXPECT_FALSE(kept.check);
        EXPECT_EQ(kept.active, "default");
        EXPECT_EQ(kept.carried.at("tray_only"), json::array({1, 2}));
        ASSERT_TRUE(kept.available);
        EXPECT_EQ(kept.available->version, "99.0.0");
        stop(daemon);
    }
    // Neither managed nor under the tray: the two refusals.
    auto daemon = start();
    ASSERT_TRUE(daemon);
    const std::string token = owner_token(base(), env());
    EXPECT_EQ(owner(token, "POST", "update/check"), "start Tarnwick from the Tarnwick icon to check for updates 400");
    EXPECT_EQ(owner(token, "POST", "update"), "install the update from the Tarnwick icon 400");
    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing::update_routes_program_test
