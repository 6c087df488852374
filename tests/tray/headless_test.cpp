// The headless loop's turns, driven by the test: offers announced once per
// version, installs only when automatic or asked for, and the download's
// failure reported without a word of progress.

#include <gtest/gtest.h>

#include "release/tray.hpp"
#include "scripted_http.hpp"
#include "tray/headless.hpp"
#include "tray_util.hpp"

namespace tarnwick::tray {
namespace headless_test {

using testing::Answer;
using testing::Asked;
using testing::ScriptedHttp;
using testing::SettingsFor;
using testing::TrayTest;

class Turns : public TrayTest {
protected:
    Turns()
        : server([](const Asked&) -> Answer { return {200, "not a release"}; }),
          keyless({{"TARNWICK1_TEST_MODE", std::nullopt}, {"TARNWICK1_RELEASE_KEY", std::nullopt}}) {
        h.s = supervisor();
        h.s.headless = true;
    }
    void offer(const std::string& version) {
        ::tarnwick::release::Tray state = ::tarnwick::release::Tray::load(root());
        state.available = ::tarnwick::release::Available{version, "", "", "http://127.0.0.1:" +
                                                             std::to_string(server.port()) + "/release", "sig"};
        ASSERT_TRUE(::tarnwick::release::Tray::save(state, root()));
    }
    // One turn, what it printed on standard output and error.
    std::pair<std::string, std::string> turn() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const auto ended = h.turn();
        auto said = std::make_pair(::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr());
        EXPECT_FALSE(ended.has_value());
        return said;
    }
    void checked() { ASSERT_TRUE(h.words->send({Word::Kind::checked, 0, {}})); }
    bool released_asked() {
        for (const auto& a : server.asked())
            if (a.target == "/release") return true;
        return false;
    }

    ScriptedHttp server;
    SettingsFor keyless;
    Headless h;
};

const std::string k_available = "tray: Tarnwick 99.0.0 is available; set TARNWICK1_AUTO_UPDATE=1 to install it\n";

TEST_F(Turns, AnOfferIsAnnouncedOncePerVersion) {
    offer("99.0.0");
    EXPECT_EQ(turn().first, "") << "nothing looks at the offer before a check or an ask";
    checked();
    EXPECT_EQ(turn().first, k_available);
    checked();
    EXPECT_EQ(turn().first, "") << "the same version is said once";
    offer("99.0.1");
    checked();
    EXPECT_EQ(turn().first, "tray: Tarnwick 99.0.1 is available; set TARNWICK1_AUTO_UPDATE=1 to install it\n");
    // An offer no newer than this build is nothing to announce.
    offer("0.0.1");
    checked();
    EXPECT_EQ(turn().first, "");
    EXPECT_FALSE(released_asked());
}

TEST_F(Turns, AnInstallAskedForDownloadsAndItsFailureIsSaid) {
    offer("99.0.0");
    h.s.update_word = "install";
    EXPECT_EQ(turn().first, "tray: installing Tarnwick 99.0.0\n");
    EXPECT_TRUE(h.in_flight);
    ASSERT_TRUE(server.wait_for([](const std::vector<Asked>& asked) {
        for (const auto& a : asked)
            if (a.target == "/release") return true;
        return false;
    }));
    // The build carries no key for tests: the download fails its check.
    std::string err;
    for (int i = 0; i < 600 && err.empty(); ++i) {
        err = turn().second;
        if (err.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(err, "tray: the update didn't finish: this build carries no key to check updates with\n");
    EXPECT_FALSE(h.in_flight);
    // Kept for the rooms, which say it beside the offer.
    EXPECT_EQ(::tarnwick::release::Tray::load(root()).public_view()["refused"].dump(),
              R"({"version":"99.0.0","why":"this build carries no key to check updates with"})");
}

TEST_F(Turns, AutomaticInstallsStartOnceAtATime) {
    offer("99.0.0");
    h.automatic = true;
    checked();
    EXPECT_EQ(turn().first, "tray: installing Tarnwick 99.0.0\n");
    h.words = std::make_shared<Words>();  // the download's words go to a queue no longer read
    checked();
    EXPECT_EQ(turn().first, "") << "one download in flight";
}

TEST_F(Turns, ACheckWordStartsACheckAndNotAnInstall) {
    SettingsFor updates({{"TARNWICK1_UPDATES_URL", "http://127.0.0.1:" + std::to_string(server.port())}});
    offer("99.0.0");
    h.s.update_word = "check";
    EXPECT_EQ(turn().first, "");
    ASSERT_TRUE(server.wait_for([](const std::vector<Asked>& asked) {
        for (const auto& a : asked)
            if (a.target.starts_with("/v1/")) return true;
        return false;
    }));
    EXPECT_FALSE(released_asked());
}

TEST_F(Turns, AFetchedBuildOutsideABundleIsNotInstalled) {
    SettingsFor bundle({{"APPIMAGE", std::nullopt}});
    make_profile("alice");
    ASSERT_TRUE(h.words->send({Word::Kind::fetched, 0, "a build"}));
    const auto said = turn();
    EXPECT_NE(said.second.find("tray: the update didn't finish: not running from an AppImage\n"), std::string::npos)
        << said.second;
    EXPECT_TRUE(h.s.is_running("alice")) << "supervision goes on";
    h.s.stop_all();
}

TEST_F(Turns, AFetchedBuildReplacesTheBundleAndEndsTheTray) {
    const auto app = temp() / "Tarnwick.AppImage";
    testing::spill(app, "old");
    SettingsFor bundle({{"APPIMAGE", app.string()}});
    make_profile("alice");
    ASSERT_TRUE(h.s.start("alice"));
    ASSERT_TRUE(h.words->send({Word::Kind::fetched, 0, "new"}));
    ::testing::internal::CaptureStdout();
    const auto ended = h.turn();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ended, 0);
    EXPECT_NE(out.find("tray: updated; exiting for the service manager to start the new build\n"), std::string::npos);
    EXPECT_EQ(testing::slurp(app), "new");
    EXPECT_TRUE(h.s.children.empty());
    // The last word the daemon heard says the stop is a restart. A "code"
    // before it is the tray asking for an owner session, which its first
    // turn does when the daemon's listener has marked it by then.
    const std::string words = testing::slurp(folder("alice") / "words.txt");
    EXPECT_TRUE(words == "restarting\n" || words == "code\nrestarting\n") << words;
}

}  // namespace headless_test
}  // namespace tarnwick::tray
