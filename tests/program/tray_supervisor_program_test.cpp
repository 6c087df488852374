// The tray's supervisor over real daemons in serve mode: sessions bought
// over the control socket, the two readings of the current profile, the
// profile requests the daemons hand out through their real routes, and a
// device's claim from the test's own peer client: shown, notified on the
// desktop stand-in of the test's own session bus, answered only while it
// is the one waiting.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "app/control.hpp"
#include "chromium.hpp"
#include "eventually.hpp"
#include "model/pairing_links.hpp"
#include "model/space_folders.hpp"
#include "net/net_test_util.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_run.hpp"
#include "session_bus.hpp"
#include "stopped_home.hpp"
#include "substrate/keys.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"
#include "tray_claimant.hpp"
#include "tray/requests.hpp"
#include "tray/sessions.hpp"
#include "util/json.hpp"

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
        // The tray's own bound is under a second; beside a busy build an
        // answer can take longer, which is not what these cases look at.
        s->call_time_out = std::chrono::milliseconds(10'000);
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

// A computer running the program claims a place through a pairing code of
// the current profile's; the tray reads the claim, the daemon's waiting
// list reaches the desktop as a notification, and the tray's yes goes only
// to the claim it showed.
class ClaimsThroughTheTray : public RealDaemons {
protected:
    void SetUp() override {
        RealDaemons::SetUp();
        peer_.folder = folder();
        // A socket's path must fit in 108 bytes: the bus's is under the short data root.
        bus.emplace(data_ / "bus");
        ASSERT_FALSE(bus->address().empty()) << "dbus-daemon could not start";
        bus_address.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str());
        std::string program = TARNWICK_DESKTOP_STAND_IN, first = record().string(), second = (temp() / "answer").string();
        testing::spill(second, "cancel\n");
        char* argv[] = {program.data(), first.data(), second.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&desktop, program.c_str(), nullptr, nullptr, argv, environ), 0);
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(record().string() + ".ready"); }, testing::k_patience));
    }
    void TearDown() override {
        if (desktop > 0) {
            ::kill(desktop, SIGTERM);
            ::waitpid(desktop, nullptr, 0);
        }
        RealDaemons::TearDown();
    }
    fs::path record() const { return temp() / "desktop.txt"; }
    fs::path folder() const { return data_ / "accounts" / "default"; }

    // "default" started until it has made its home, stopped to read what
    // the home is asked with, and started again until the home is open.
    void start_reading_home(Supervisor& s) {
        ASSERT_NO_FATAL_FAILURE(start(s, "default"));
        ASSERT_TRUE(testing::eventually(
            [&] {
                for (const auto& found : space::all(folder(), Env::system()))
                    if (found.second.home) return still_opening(s) == 0 && s.opened.has_value();
                return false;
            },
            testing::k_patience));
        s.stop("default");
        s.sessions->drop("default");
        ASSERT_TRUE(testing::eventually([&] { return !any_left(); }, testing::k_patience));
        {
            // The tray's daemons open their vaults with the key passphrase.
            ScopedEnv sealed_key{"TARNWICK1_VAULT_KEY", nullptr};
            ASSERT_NO_FATAL_FAILURE(testing::read_stopped_home(folder(), home));
        }
        ASSERT_NO_FATAL_FAILURE(start(s, "default"));
        // Asked through the owner API: a door hailed before the home is
        // open would be left alone by this client for a while.
        ASSERT_TRUE(testing::eventually(
            [&] {
                auto info = call(s, "default", "GET", "/owner/api/spaces/" + home.address);
                if (!info) return false;
                const json read = json::parse(*info, nullptr, false);
                return read.is_object() && read.value("open", false) && testing::door_port_of(folder()) != 0;
            },
            testing::k_patience));
    }
    std::string signed_in(const hail::SigningKey& key) { return peer_.signed_in(key); }
    json ask(const std::string& line) { return peer_.ask(line); }
    // Claims with a fresh pairing code of the profile's: its waiting answer.
    json claim(Supervisor& s, const std::string& as) {
        auto offer = call(s, "default", "POST", "/owner/api/pair/browser");
        EXPECT_TRUE(offer.has_value()) << (offer ? "" : offer.error().error.message);
        return peer_.claim(offer ? *offer : std::string("{}"), as);
    }
    static std::string did(const hail::SigningKey& key) { return testing::TrayClaimant::did(key); }
    bool on_roster(Supervisor& s, const hail::SigningKey& key) {
        auto roster = call(s, "default", "GET", "/owner/api/roster");
        return roster && testing::TrayClaimant::on_roster(*roster, key);
    }

    std::optional<testing::SessionBus> bus;
    std::optional<ScopedEnv> bus_address;
    pid_t desktop = 0;
    testing::TrayClaimant peer_;
    testing::StoppedHome& home = peer_.home;
};

TEST_F(ClaimsThroughTheTray, ShownNotifiedAndAnsweredOnlyWhileItWaits) {
    auto s = supervisor();
    ASSERT_NO_FATAL_FAILURE(start_reading_home(s));
    auto allowed = call(s, "default", "PUT", "/owner/api/os_notify", R"({"on":true})");
    ASSERT_TRUE(allowed.has_value()) << allowed.error().error.message;
    EXPECT_EQ(pending_claim(s), std::nullopt);

    const auto first = hail::SigningKey::generate();
    const std::string as_first = signed_in(first);
    const json waiting = claim(s, as_first);
    ASSERT_EQ(waiting.value("state", ""), "waiting") << waiting.dump();
    const auto shown = pending_claim(s);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->did, did(first));
    EXPECT_EQ(shown->mark, waiting.value("mark", "")) << waiting.dump();
    EXPECT_TRUE(shown->daemon);
    EXPECT_FALSE(shown->tap);
    EXPECT_FALSE(shown->agent);

    // The waiting claim is on the desktop once, however often it is served.
    serve_notices(s, {"default"});
    const std::string notice = "Notify|Tarnwick|0|tarnwick|Tarnwick|A device is asking to sign in|0|0|-1\n";
    ASSERT_TRUE(testing::eventually([&] { return testing::slurp(record()).find("Notify|") != std::string::npos; },
                                    testing::k_patience));
    serve_notices(s, {"default"});
    auto served_again = call(s, "default", "GET", "/owner/api/os_notifications");
    ASSERT_TRUE(served_again.has_value());
    EXPECT_EQ(*served_again, "[]");
    EXPECT_EQ(testing::slurp(record()), notice);

    // The person declines that claim in the room and another claims the
    // place: the tray's yes to the claim it showed is not given.
    auto declined = call(s, "default", "POST", "/owner/api/claim", R"({"accept":false})");
    ASSERT_TRUE(declined.has_value()) << declined.error().error.message;
    EXPECT_EQ(ask("DEVICE.CLAIM" + as_first).value("state", ""), "declined");
    const auto second = hail::SigningKey::generate();
    const std::string as_second = signed_in(second);
    ASSERT_EQ(claim(s, as_second).value("state", ""), "waiting");
    ::testing::internal::CaptureStderr();
    auto stale = decide_claim(s, *shown, true, false);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stale.has_value()) << stale.error().message;
    EXPECT_FALSE(*stale);
    EXPECT_NE(said.find("tray: the claim changed; look again\n"), std::string::npos) << said;
    EXPECT_EQ(ask("DEVICE.CLAIM" + as_second).value("state", ""), "waiting");
    EXPECT_FALSE(on_roster(s, first));
    EXPECT_FALSE(on_roster(s, second));

    // The claim now shown is answered: the claimant is let in.
    const auto now_shown = pending_claim(s);
    ASSERT_TRUE(now_shown);
    EXPECT_EQ(now_shown->did, did(second));
    auto answered = decide_claim(s, *now_shown, true, false);
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_TRUE(*answered);
    const json yes = ask("DEVICE.CLAIM" + as_second);
    EXPECT_EQ(yes.value("state", ""), "accepted") << yes.dump();
    EXPECT_TRUE(on_roster(s, second));
    EXPECT_EQ(pending_claim(s), std::nullopt);
    stop_all(s);
}

}  // namespace tray_supervisor_program_test
}  // namespace tarnwick::tray
