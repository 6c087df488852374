// The tray's supervisor over real daemons in serve mode: sessions bought
// over the control socket, the two readings of the current profile, and
// the profile requests the daemons hand out through their real routes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/control.hpp"
#include "chromium.hpp"
#include "eventually.hpp"
#include "program_run.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"
#include "tray/requests.hpp"
#include "tray/sessions.hpp"

namespace tarnwick::tray {
namespace tray_supervisor_program_test {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class RealDaemons : public testing::TempFolderTest {
protected:
    RealDaemons() {
        char name[] = "/tmp/tws-XXXXXX";
        if (::mkdtemp(name) != nullptr) data_ = name;
        for (const char* profile : {"default", "bob"}) fs::create_directories(data_ / "accounts" / profile);
    }
    ~RealDaemons() override {
        std::error_code ignored;
        fs::remove_all(data_, ignored);
    }

    Supervisor supervisor() {
        auto s = Supervisor::load_from(data_.string(), temp(), std::string("default"));
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
        s->daemon_path = TARNWICK_PROGRAM;
        s->headless = true;
        return std::move(*s);
    }
    // The control socket answers before the port is recorded.
    void start(Supervisor& s, const std::string& name) {
        ASSERT_TRUE(s.start(name)) << name;
        ASSERT_TRUE(testing::eventually([&] { return api_base(s.folder_of(name)).has_value(); }, testing::k_patience))
            << name;
    }
    std::expected<std::string, CallFailure> call(Supervisor& s, const std::string& name, const char* method,
                                                 const std::string& path, std::optional<std::string> body = {}) {
        auto api = owner_api_for(s, name);
        EXPECT_TRUE(api.has_value()) << (api ? "" : api.error().message);
        if (!api) return std::unexpected(CallFailure{0, api.error()});
        return owner_call(s.agent, method, api->base + path, api->token, std::move(body),
                          std::chrono::milliseconds(10'000));
    }
    // Whether a process of this data root still runs (a daemon, or the
    // signoff child a daemon with published records leaves).
    bool any_left() const {
        const std::string mark = "TARNWICK1_DATA=" + data_.string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string environment = testing::slurp(entry.path() / "environ");
            std::size_t at = 0;
            while ((at = environment.find(mark, at)) != std::string::npos) {
                const std::size_t end = at + mark.size();
                if ((at == 0 || environment[at - 1] == '\0') && (end == environment.size() || environment[end] == '\0'))
                    return true;
                at = end;
            }
        }
        return false;
    }
    // Stops every daemon and waits until nothing of theirs runs.
    void stop_all(Supervisor& s) {
        s.stop_all();
        EXPECT_TRUE(testing::eventually([&] { return !any_left(); }, testing::k_patience));
    }

    fs::path data_;
    testing::TestRelay relay;
    ScopedEnv serve{"TARNWICK1_SERVE", "1"};
    ScopedEnv passphrase{"TARNWICK1_KEY_PASSPHRASE", "a passphrase for the tests"};
    ScopedEnv vault_key{"TARNWICK1_VAULT_KEY", std::string(64, 'c').c_str()};
    ScopedEnv relays{"TARNWICK1_RELAYS", relay.url().c_str()};
    ScopedEnv reflector{"TARNWICK1_REFLECTOR", ""};
    ScopedEnv pair_reflector{"TARNWICK1_PAIR_REFLECTOR", ""};
    ScopedEnv portmap{"TARNWICK1_PORTMAP", "0"};
    ScopedEnv test_mode{"TARNWICK1_TEST_MODE", nullptr};
    ScopedEnv feedback{"TARNWICK1_FEEDBACK_URL", "http://127.0.0.1:9"};
};

TEST_F(RealDaemons, SessionsAndTheTwoReadings) {
    auto s = supervisor();
    start(s, "default");
    start(s, "bob");
    // A session for each, bought with a code from its control socket.
    for (const char* name : {"default", "bob"}) {
        auto me = call(s, name, "GET", "/owner/api/me");
        ASSERT_TRUE(me.has_value()) << name << ": " << me.error().error.message;
    }
    EXPECT_NE(s.sessions->get("default"), s.sessions->get("bob"));
    // Asked until the daemon's spaces are open, then not again for this process.
    EXPECT_TRUE(testing::eventually([&] { return still_opening(s) == 0 && s.opened.has_value(); },
                                    testing::k_patience));
    EXPECT_EQ(s.opened->first, "default");
    // Not set up yet, then set up once the person has a name.
    EXPECT_EQ(onboarded(s), false);
    auto named = call(s, "default", "PUT", "/owner/api/display", R"({"name":"Ada"})");
    ASSERT_TRUE(named.has_value()) << named.error().error.message;
    EXPECT_EQ(onboarded(s), true);
    auto url = owner_url_with(s, "?go=settings&at=welcome", "");
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_TRUE(url->starts_with(*api_base(s.folder_of("default")) + "/owner/enter?go=settings&at=welcome#")) << *url;
    // The link lands in the room, signed in, with the code gone from the address.
    const fs::path shot = temp() / "tray-entry.png";
    const auto browser = testing::run_browser(testing::source_root() / "tests/program/browser/tray_entry.cjs",
                                              {*url, shot.string()});
    if (!browser.skip) {
        EXPECT_EQ(browser.result.value("path", ""), "/owner/") << browser.output;
        EXPECT_EQ(browser.result.value("ready", ""), "1") << browser.output;
        EXPECT_EQ(browser.result.value("signed_in", false), true) << browser.output;
        EXPECT_EQ(browser.result.value("hash", "").find(url->substr(url->find('#') + 1)), std::string::npos)
            << browser.output;
        std::error_code ignored;
        fs::create_directories(fs::path(TARNWICK_BINARY_DIR) / "screenshots", ignored);
        fs::copy_file(shot, fs::path(TARNWICK_BINARY_DIR) / "screenshots" / "tray-entry.png",
                      fs::copy_options::overwrite_existing, ignored);
    }
    stop_all(s);
    EXPECT_EQ(onboarded(s), std::nullopt) << "no daemon answers";
}

TEST_F(RealDaemons, ProfileRequestsThroughTheRealRoutes) {
    auto s = supervisor();
    start(s, "default");
    // A switch asked in the room of "default".
    auto asked = call(s, "default", "POST", "/owner/api/profiles/switch", R"({"name":"bob"})");
    ASSERT_TRUE(asked.has_value()) << asked.error().error.message;
    EXPECT_TRUE(serve_picks(s, {"default"}));
    EXPECT_EQ(s.current, "bob");
    EXPECT_TRUE(s.is_running("bob"));
    // A rename of the unnamed profile, asked in its room.
    auto renamed = call(s, "default", "POST", "/owner/api/profiles/rename", R"({"name":"ada"})");
    ASSERT_TRUE(renamed.has_value()) << renamed.error().error.message;
    EXPECT_TRUE(serve_picks(s, {"default"}));
    EXPECT_TRUE(fs::is_directory(data_ / "accounts" / "ada"));
    EXPECT_FALSE(fs::exists(data_ / "accounts" / "default"));
    EXPECT_TRUE(s.is_running("ada"));
    EXPECT_EQ(s.current, "bob") << "the renamed profile was not current";
    stop_all(s);
}

TEST_F(RealDaemons, ADiscardAskedInTheRoomRemovesTheProfileAndGoesOn) {
    auto s = supervisor();
    start(s, "default");
    auto asked = call(s, "default", "POST", "/owner/api/profiles/discard", "{}");
    ASSERT_TRUE(asked.has_value()) << asked.error().error.message;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(serve_picks(s, {"default"}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("tray: default canceled and removed\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(data_ / "accounts" / "default"));
    EXPECT_EQ(s.current, "bob");
    EXPECT_TRUE(s.is_running("bob"));
    EXPECT_FALSE(s.sessions->get("default").has_value());
    stop_all(s);
}

}  // namespace tray_supervisor_program_test
}  // namespace tarnwick::tray
