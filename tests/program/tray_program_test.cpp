// `tarnwick-tray` as a server runs it: headless over two profiles in serve
// mode, one tray per data root, stopped by SIGTERM, handing daemon commands
// on, and announcing or installing updates from the test's loopback update
// endpoint (releases signed with Debian's `minisign`), by itself or when a
// daemon asks for the install through its owner API.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "app/control.hpp"
#include "daemon/instance_file.hpp"
#include "eventually.hpp"
#include "held_open.hpp"
#include "loopback_http.hpp"
#include "program_fixture.hpp"
#include "release/release_fixture.hpp"
#include "release/tray.hpp"
#include "shell.hpp"
#include "tarnwick/version.hpp"
#include "tray/sessions.hpp"

namespace tarnwick::testing {
namespace tray_program_test {

namespace fs = std::filesystem;

constexpr const char* k_offered = "99.0.0";

class TrayProgram : public ProgramTest {
protected:
    TrayProgram() : ProgramTest("5b1d8c2a5b1d8c2a5b1d8c2a5b1d8c2a5b1d8c2a5b1d8c2a5b1d8c2a5b1d8c2a") {
        // A control socket's path must fit in 108 bytes: the data root is a
        // short folder, not one named after the test.
        char name[] = "/tmp/twt-XXXXXX";
        if (::mkdtemp(name) != nullptr) data_ = name;
        server.otherwise({204, ""});
        for (const char* profile_name : {"alice", "bob"}) fs::create_directories(profile(profile_name));
    }
    ~TrayProgram() override {
        std::error_code ignored;
        fs::remove_all(data_, ignored);
    }

    fs::path data() const { return data_; }
    fs::path profile(const std::string& name) const { return data_ / "accounts" / name; }

    Environment tray_env() const {
        Environment e = env();
        e["TARNWICK1_DATA"] = data_.string();
        e["TARNWICK1_KEY_PASSPHRASE"] = "a passphrase for the tests";
        e["TARNWICK1_UPDATES_URL"] = server.url("/");
        e["TARNWICK1_UPDATE_CHECK"] = std::nullopt;
        e["TARNWICK1_AUTO_UPDATE"] = std::nullopt;
        e["APPIMAGE"] = std::nullopt;
        e["TARNWICK1_TEST_MODE"] = "1";
        e["TARNWICK1_RELEASE_KEY"] = signer.key();
        return e;
    }

    std::unique_ptr<Running> start_tray(const Environment& e) {
        auto tray = std::make_unique<Running>(std::vector<std::string>{"--headless"}, e, false, TARNWICK_TRAY_PROGRAM);
        EXPECT_TRUE(tray->wait_out("tray: headless, supervising alice, bob · updates ")) << tray->out() << tray->err();
        return tray;
    }

    // The release on offer in tray.json, as a finished check leaves it.
    void offer_in_tray_json(const std::string& bytes, const std::string& signature) {
        server.put("/release", {200, bytes});
        release::Tray state = release::Tray::load(data_);
        state.available = release::Available{k_offered, "", "", server.url("/release"), signature};
        ASSERT_TRUE(release::Tray::save(state, data_));
    }

    // Both daemons answer on their control sockets, soon: "is up" says
    // that each took its socket, and on a loaded machine the first answer
    // can come later.
    bool both_answer() const {
        return eventually(
            [&] {
                return control::request_version(profile("alice")).has_value() &&
                       control::request_version(profile("bob")).has_value();
            },
            k_patience);
    }

    // The signoff child each stopped daemon left. The tray has ended its
    // daemons by now; one stopped before it published anything (a start on
    // a loaded machine), or ended by the tray before it handed its signs
    // off, starts none.
    void wait_signoffs() const {
        for (const char* name : {"alice", "bob"}) wait_signoff(profile(name), name);
    }
    void forget_signoffs() const {
        for (const char* name : {"alice", "bob"}) fs::remove(profile(name) / "signoff.log");
    }
    void stop_tray(Running& tray) const {
        forget_signoffs();
        tray.signal(SIGTERM);
        EXPECT_EQ(tray.wait_exit(), 0) << tray.err();
        wait_signoffs();
    }

    fs::path data_;
    LoopbackHttp server;
    Signer signer{temp() / "signer"};
};

TEST_F(TrayProgram, HeadlessSupervisesEveryProfileUntilSigterm) {
    auto tray = start_tray(tray_env());
    EXPECT_TRUE(tray->wait_out("tray: headless, supervising alice, bob · updates are logged, not installed "
                               "(TARNWICK1_AUTO_UPDATE=1 installs them)\n"));
    EXPECT_TRUE(both_answer()) << tray->out() << tray->err();
    const auto pids = std::make_pair(daemon::instance_pid(profile("alice")), daemon::instance_pid(profile("bob")));

    // A second tray on the same root ends at once, having started nothing.
    const Ran second = run({"--headless"}, tray_env(), TARNWICK_TRAY_PROGRAM);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Error: another Tarnwick already supervises these accounts\n");
    EXPECT_EQ(std::make_pair(daemon::instance_pid(profile("alice")), daemon::instance_pid(profile("bob"))), pids);
    EXPECT_TRUE(both_answer()) << tray->out() << tray->err();

    stop_tray(*tray);
    EXPECT_NE(tray->out().find("tray: stopping every profile\n"), std::string::npos);
    EXPECT_FALSE(control::is_live(profile("alice")));
    EXPECT_FALSE(control::is_live(profile("bob")));
}

TEST_F(TrayProgram, DaemonCommandsGoToTheDaemonAndTheFlagPrintsTheTraysVersion) {
    const Ran mine = run({"--version"}, tray_env(), TARNWICK_TRAY_PROGRAM);
    EXPECT_EQ(mine.status, 0);
    EXPECT_EQ(mine.out, std::string(k_version) + "\n");
    const Ran handed = run({"version"}, tray_env(), TARNWICK_TRAY_PROGRAM);
    const Ran direct = run({"version"}, tray_env());
    EXPECT_EQ(handed.status, direct.status);
    EXPECT_EQ(handed.out, direct.out);
    EXPECT_EQ(handed.err, direct.err);
}

TEST_F(TrayProgram, AnOfferIsAnnouncedOncePerVersionWhenInstallsAreNotAutomatic) {
    for (const std::optional<std::string>& setting : {std::optional<std::string>(), std::optional<std::string>("true")}) {
        const std::string bytes = bundle_bytes({"99.0.0"});
        offer_in_tray_json(bytes, signer.sign(bytes));
        Environment e = tray_env();
        e["TARNWICK1_AUTO_UPDATE"] = setting;
        auto tray = start_tray(e);
        const std::string line = std::string("tray: Tarnwick ") + k_offered +
                                 " is available; set TARNWICK1_AUTO_UPDATE=1 to install it\n";
        ASSERT_TRUE(tray->wait_out(line)) << tray->out();
        EXPECT_TRUE(both_answer()) << tray->out() << tray->err();
        stop_tray(*tray);
        const std::string out = tray->out();
        EXPECT_EQ(out.find(line), out.rfind(line)) << out;
        EXPECT_EQ(out.find("tray: installing"), std::string::npos) << out;
        EXPECT_EQ(server.served("/release"), 0u);
    }
}

TEST_F(TrayProgram, AReleaseTheKeyDidNotSignIsNotInstalled) {
    const std::string bytes = bundle_bytes({"99.0.0"});
    Signer stranger{temp() / "stranger"};
    offer_in_tray_json(bytes, stranger.sign(bytes));
    const fs::path bundle = temp() / "Tarnwick.AppImage";
    spill(bundle, "the old build");
    Environment e = tray_env();
    e["TARNWICK1_AUTO_UPDATE"] = "1";
    e["APPIMAGE"] = bundle.string();
    auto tray = start_tray(e);
    ASSERT_TRUE(tray->wait_out(std::string("tray: installing Tarnwick ") + k_offered + "\n")) << tray->out();
    ASSERT_TRUE(tray->wait_err("tray: the update didn't finish: ")) << tray->err();
    EXPECT_EQ(slurp(bundle), "the old build");
    EXPECT_TRUE(both_answer()) << tray->out() << tray->err();
    stop_tray(*tray);
}

TEST_F(TrayProgram, AVerifiedBuildReplacesTheBundleAfterTheDaemonsStop) {
    const std::string bytes = bundle_bytes({"99.0.0"});
    offer_in_tray_json(bytes, signer.sign(bytes));
    const fs::path bundle = temp() / "Tarnwick.AppImage";
    spill(bundle, "the old build");
    Environment e = tray_env();
    e["TARNWICK1_AUTO_UPDATE"] = "1";
    e["APPIMAGE"] = bundle.string();
    forget_signoffs();
    auto tray = start_tray(e);
    EXPECT_EQ(tray->wait_exit(), 0) << tray->out() << tray->err();
    EXPECT_NE(tray->out().find("tray: updated; exiting for the service manager to start the new build\n"),
              std::string::npos)
        << tray->out();
    EXPECT_EQ(slurp(bundle), bytes);
    EXPECT_FALSE(control::is_live(profile("alice")));
    EXPECT_FALSE(control::is_live(profile("bob")));
    // Nothing was started after the install began; the daemons, told the
    // stop is a restart, leave no signoff child behind.
    EXPECT_EQ(tray->out().find("is up", tray->out().find("tray: installing")), std::string::npos);
    for (const char* name : {"alice", "bob"}) EXPECT_FALSE(fs::exists(profile(name) / "signoff.log")) << name;
}

TEST_F(TrayProgram, OutsideABundleTheBuildIsNotInstalledAndSupervisionGoesOn) {
    const std::string bytes = bundle_bytes({"99.0.0"});
    offer_in_tray_json(bytes, signer.sign(bytes));
    Environment e = tray_env();
    e["TARNWICK1_AUTO_UPDATE"] = "1";
    auto tray = start_tray(e);
    ASSERT_TRUE(tray->wait_err("tray: the update didn't finish: not running from an AppImage\n")) << tray->err();
    EXPECT_TRUE(both_answer()) << tray->out() << tray->err();
    stop_tray(*tray);
}

// The person's "Install and restart" in a room: the daemon hands the
// install to the tray, which fetches the offer though installs are not
// automatic; outside a bundle it is not put in place, and no daemon stops.
TEST_F(TrayProgram, ADaemonsInstallRequestReachesTheTray) {
    const std::string bytes = bundle_bytes({"99.0.0"});
    offer_in_tray_json(bytes, signer.sign(bytes));
    auto tray = start_tray(tray_env());
    ASSERT_TRUE(tray->wait_out(std::string("tray: Tarnwick ") + k_offered +
                               " is available; set TARNWICK1_AUTO_UPDATE=1 to install it\n"))
        << tray->out();
    EXPECT_EQ(tray->out().find("tray: installing"), std::string::npos) << tray->out();
    // The control socket answers before the port is recorded.
    ASSERT_TRUE(eventually([&] { return tray::api_base(profile("alice")) && tray::api_base(profile("bob")); },
                           k_patience));
    const auto pids = std::make_pair(daemon::instance_pid(profile("alice")), daemon::instance_pid(profile("bob")));
    const auto base = tray::api_base(profile("alice"));
    const auto code = control::request_code(profile("alice"));
    ASSERT_TRUE(code) << code.error().message;
    const std::string session = curl("-X POST -H 'Content-Type: application/json' --data '{\"code\":\"" + *code +
                                     "\"}' " + *base + "/owner/api/session");
    ASSERT_TRUE(session.ends_with(" 200")) << session;
    const std::string token = json::parse(session.substr(0, session.rfind(' '))).value("token", "");
    EXPECT_EQ(curl("-X POST -H 'Authorization: Bearer " + token + "' " + *base + "/owner/api/update"),
              std::string(R"({"version":")") + k_offered + R"("} 200)");

    ASSERT_TRUE(tray->wait_out(std::string("tray: installing Tarnwick ") + k_offered + "\n")) << tray->out() << tray->err();
    ASSERT_TRUE(tray->wait_err("tray: the update didn't finish: not running from an AppImage\n")) << tray->err();
    EXPECT_EQ(server.served("/release"), 1u);
    EXPECT_TRUE(both_answer()) << tray->out() << tray->err();
    EXPECT_EQ(std::make_pair(daemon::instance_pid(profile("alice")), daemon::instance_pid(profile("bob"))), pids)
        << "a supervised daemon's install stops nothing by itself";
    stop_tray(*tray);
}

}  // namespace tray_program_test
}  // namespace tarnwick::testing
