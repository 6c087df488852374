// `tarnwick-tray` on a desktop: over two real daemons, on a session bus of
// the test's own with a panel of the test's own (tests/tray/sni_host.hpp),
// and with the desktop's opener (xdg-open) handing the control room to a
// stand-in browser that records what it is given; computers of the
// test's own claim places and are answered from the menu. The first case
// runs without test mode, gnome-keyring on the bus keeping the vault keys.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "app/control.hpp"
#include "chromium.hpp"
#include "eventually.hpp"
#include "loopback_http.hpp"
#include "program_fixture.hpp"
#include "release/release_fixture.hpp"
#include "release/tray.hpp"
#include "session_bus.hpp"
#include "model/space_folders.hpp"
#include "substrate/keys.hpp"
#include "substrate/test_relay.hpp"
#include "tray/menu.hpp"
#include "tray/sessions.hpp"
#include "tray/sni_host.hpp"
#include "tray/supervisor.hpp"
#include "tray_claimant.hpp"
#include "util/json.hpp"
#include "vault/profile_file.hpp"
#include "vault/session_keyring.hpp"

namespace tarnwick::testing {
namespace tray_desktop_program_test {

namespace fs = std::filesystem;

struct MenuEntry {
    std::int32_t id = 0;
    std::string label;
};

class TrayDesktop : public ProgramTest {
protected:
    TrayDesktop() : ProgramTest("6c2e9d3b6c2e9d3b6c2e9d3b6c2e9d3b6c2e9d3b6c2e9d3b6c2e9d3b6c2e9d3b") {
        char name[] = "/tmp/twd-XXXXXX";
        if (::mkdtemp(name) != nullptr) data_ = name;
        for (const char* profile_name : {"alice", "bob"}) fs::create_directories(profile(profile_name));
    }
    ~TrayDesktop() override {
        std::error_code ignored;
        fs::remove_all(data_, ignored);
    }
    void SetUp() override {
        if (bus_address_.empty()) {
            bus.emplace(data_ / "bus");
            ASSERT_FALSE(bus->address().empty()) << "dbus-daemon could not start";
            bus_address_ = bus->address();
        }
        panel.emplace(bus_address_);
        ASSERT_TRUE(panel->own_watcher());
        // The stand-in browser, the default for http links.
        const fs::path recorder = temp() / "browser.sh";
        spill(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
        ::chmod(recorder.c_str(), 0755);
        fs::create_directories(temp() / "share" / "applications");
        spill(temp() / "share" / "applications" / "browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + recorder.string() +
                  " %u\nMimeType=x-scheme-handler/http;\n");
        fs::create_directories(temp() / "config");
        spill(temp() / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/http=browser.desktop\n");
    }

    void TearDown() override {
        panel.reset();
        bus.reset();
        ProgramTest::TearDown();
    }

    fs::path profile(const std::string& name) const { return data_ / "accounts" / name; }
    fs::path opened_file() const { return temp() / "opened.txt"; }
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        std::istringstream lines(slurp(opened_file()));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
    std::string log() const { return slurp(data_ / "accounts" / "tray.log"); }

    Environment desktop_env() const {
        Environment e = env();
        e["TARNWICK1_DATA"] = data_.string();
        e["TARNWICK1_KEY_PASSPHRASE"] = "a passphrase for the tests";
        e["TARNWICK1_UPDATES_URL"] = "http://127.0.0.1:9/";
        e["TARNWICK1_UPDATE_CHECK"] = "0";
        e["TARNWICK1_TEST_MODE"] = test_mode_ ? std::optional<std::string>("1") : std::nullopt;
        e["APPIMAGE"] = std::nullopt;
        e["APPDIR"] = std::nullopt;
        e["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
        e["HOME"] = (temp() / "home").string();
        e["XDG_DATA_HOME"] = (temp() / "share").string();
        e["XDG_CONFIG_HOME"] = (temp() / "config").string();
        e["XDG_DATA_DIRS"] = (temp() / "none").string();
        e["XDG_CONFIG_DIRS"] = (temp() / "none").string();
        e["XDG_CURRENT_DESKTOP"] = std::nullopt;
        e["DESKTOP_SESSION"] = std::nullopt;
        e["BROWSER"] = std::nullopt;
        e["DISPLAY"] = ":tarnwick-test";  // xdg-open asks for one; none runs
        return e;
    }

    std::vector<MenuEntry> menu(const std::string& item) {
        auto reply = panel->call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        std::vector<MenuEntry> out;
        if (reply.value == nullptr) return out;
        GVariant* root = g_variant_get_child_value(reply.value, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            MenuEntry entry;
            GVariant* properties = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
            if (GVariant* label = g_variant_lookup_value(properties, "label", G_VARIANT_TYPE_STRING)) {
                entry.label = g_variant_get_string(label, nullptr);
                g_variant_unref(label);
            }
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
            out.push_back(entry);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        return out;
    }
    std::optional<std::int32_t> entry_of(const std::string& item, const std::string& label) {
        for (const auto& e : menu(item))
            if (e.label == label) return e.id;
        return std::nullopt;
    }
    bool click(const std::string& item, std::int32_t id) {
        auto reply = panel->call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        return reply.error_name.empty();
    }
    // Clicked by its label, read again until the click is taken: the menu
    // is rebuilt as profiles change, a rebuild gives every row a new id, and
    // a click on an old id is refused without acting.
    bool click_label(const std::string& item, const std::string& label) {
        return eventually(
            [&] {
                const auto id = entry_of(item, label);
                return id && click(item, *id);
            },
            k_patience);
    }

    bool both_answer() const { return control::is_live(profile("alice")) && control::is_live(profile("bob")); }

    fs::path data_;
    std::optional<SessionBus> bus;
    std::string bus_address_;
    bool test_mode_ = true;  // vault keys in files beside the vaults
    std::optional<SniHost> panel;
};

// The same desktop with gnome-keyring on its bus and no test mode: the
// daemons keep their vault keys in the keyring, as on a person's desktop.
class TrayDesktopKeyring : public TrayDesktop {
protected:
    void SetUp() override {
        keyring.emplace();
        if (!keyring->why_not().empty()) GTEST_SKIP() << keyring->why_not();
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_NE(address, nullptr);
        bus_address_ = address;
        test_mode_ = false;
        TrayDesktop::SetUp();
    }
    void TearDown() override {
        TrayDesktop::TearDown();
        keyring.reset();
    }
    std::optional<test::SessionKeyring> keyring;
};

TEST_F(TrayDesktopKeyring, RegistersOpensTheWelcomeOnceAndQuitsEveryDaemon) {
    fs::create_directories(data_ / "accounts");
    spill(data_ / "accounts" / "tray.log", "the last run\n");
    auto tray = std::make_unique<Running>(std::vector<std::string>{}, desktop_env(), false, TARNWICK_TRAY_PROGRAM);

    ASSERT_TRUE(eventually([&] { return !panel->registered().empty(); }, k_patience)) << log() << tray->err();
    const std::string item = panel->registered().front();
    EXPECT_EQ(item.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item;
    ASSERT_TRUE(eventually([&] { return both_answer(); }, k_patience)) << log();
    EXPECT_EQ(slurp(data_ / "accounts" / "tray.log.1"), "the last run\n");

    // A new person: the welcome opens once, signed in with a one-time code.
    ASSERT_TRUE(eventually([&] { return !opened().empty(); }, k_patience)) << log();
    const std::string url = opened().front();
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_NE(url.find("/owner/enter?go=settings&at=welcome#"), std::string::npos) << url;
    // The link as a browser takes it: signed in, on the welcome.
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const auto browser = run_browser(source_root() / "tests/program/browser/tray_welcome.cjs",
                                     {url, (shots / "tray-welcome.png").string()});
    if (!browser.skip) {
        ASSERT_TRUE(browser.result.is_object()) << browser.output;
        EXPECT_FALSE(browser.result.contains("error")) << browser.output;
        // The entrance hands a new person on with the room's welcome word.
        EXPECT_TRUE(browser.result.value("search", "").starts_with("?welcome")) << browser.output;
        EXPECT_TRUE(browser.result.value("signed_in", false)) << browser.output;
    }
    ASSERT_TRUE(eventually([&] { return entry_of(item, "Finish setting up Tarnwick…").has_value(); }, k_patience))
        << log();
    EXPECT_FALSE(entry_of(item, "Open Tarnwick"));

    // A second tray with an add link hands it to this one's control room.
    const std::string did = "did:dht:" + hail::SigningKey::generate().address();
    const Ran second = run({"tarnwick://add?did=" + did}, desktop_env(), TARNWICK_TRAY_PROGRAM);
    EXPECT_EQ(second.status, 0) << second.err;
    ASSERT_TRUE(eventually([&] { return opened().size() >= 2; }, k_patience)) << log();
    EXPECT_NE(opened()[1].find("/owner/enter?go=settings&at=welcome#"), std::string::npos) << opened()[1];
    EXPECT_TRUE(opened()[1].ends_with("&add=" + did)) << opened()[1];
    EXPECT_EQ(opened().size(), 2u);

    // The menu's own opening.
    ASSERT_TRUE(click_label(item, "Finish setting up Tarnwick…")) << log();
    ASSERT_TRUE(eventually([&] { return opened().size() >= 3; }, k_patience)) << log();
    EXPECT_NE(opened()[2].find("?go=settings&at=welcome#"), std::string::npos);

    // Quit stops every daemon and ends with 0.
    ASSERT_TRUE(click_label(item, "Quit Tarnwick")) << log();
    EXPECT_EQ(tray->wait_exit(), 0) << log() << tray->err();
    EXPECT_FALSE(control::is_live(profile("alice")));
    EXPECT_FALSE(control::is_live(profile("bob")));
    EXPECT_NE(log().find("tray: alice is up\n"), std::string::npos) << log();
    // The panel was there from the start: no line about it either way.
    EXPECT_EQ(log().find("menu-bar icon"), std::string::npos) << log();
    // Each vault's key is in the keyring under its profile's id, none in a
    // file beside it. Asked by another client: this process's own keyring
    // client would stay bound to the first bus it met.
    for (const char* name : {"alice", "bob"}) {
        EXPECT_FALSE(fs::exists(profile(name) / "vault.key")) << name;
        const auto id = vault::kept_id(profile(name));
        ASSERT_TRUE(id) << name;
        const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + bus_address_ +
                                    "' gdbus call --session --dest org.freedesktop.secrets --object-path "
                                    "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.SearchItems "
                                    "\"{'service': 'Tarnwick', 'username': '" + *id + "'}\" 2>&1";
        std::string found;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) found.append(buffer, got);
            ::pclose(pipe);
        }
        // (unlocked items, locked items): one unlocked item.
        EXPECT_TRUE(found.starts_with("([objectpath '/org/freedesktop/secrets/collection/")) << name << ": " << found;
    }
}

TEST_F(TrayDesktop, ASecondTrayWithoutALinkAndNoDaemonSaysSoAtOnce) {
    fs::create_directories(data_ / "accounts");
    const int held = ::open((data_ / "accounts" / "tray.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const Ran second = run({}, desktop_env(), TARNWICK_TRAY_PROGRAM);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "tray: Tarnwick is already starting; open it again in a moment\n");
    EXPECT_FALSE(fs::exists(opened_file()));
    ::close(held);
}

TEST_F(TrayDesktop, AnUpdateFromTheMenuInstallsAndTheNewBuildFindsTheLockFree) {
    LoopbackHttp server;
    Signer signer{temp() / "signer"};
    const fs::path result = temp() / "lock-seen.txt";
    const std::string build = "#!/bin/sh\nif flock -n '" + (data_ / "accounts" / "tray.lock").string() +
                              "' true; then echo free > '" + result.string() + "'; else echo held > '" +
                              result.string() + "'; fi\n";
    server.put("/release", {200, build});
    release::Tray state = release::Tray::load(data_);
    state.available = release::Available{"99.0.0", "", "", server.url("/release"), signer.sign(build)};
    ASSERT_TRUE(release::Tray::save(state, data_));
    const fs::path bundle = temp() / "Tarnwick.AppImage";
    spill(bundle, "the old build");
    Environment e = desktop_env();
    e["APPIMAGE"] = bundle.string();
    e["TARNWICK1_RELEASE_KEY"] = signer.key();
    auto tray = std::make_unique<Running>(std::vector<std::string>{}, e, false, TARNWICK_TRAY_PROGRAM);
    ASSERT_TRUE(eventually([&] { return !panel->registered().empty(); }, k_patience)) << log();
    const std::string item = panel->registered().front();
    ASSERT_TRUE(eventually([&] { return both_answer(); }, k_patience)) << log();
    for (const char* name : {"alice", "bob"}) fs::remove(profile(name) / "signoff.log");

    ASSERT_TRUE(click_label(item, "Update to Tarnwick 99.0.0…")) << log();
    EXPECT_EQ(tray->wait_exit(), 0) << log();
    EXPECT_EQ(slurp(bundle), build);
    EXPECT_FALSE(control::is_live(profile("alice")));
    EXPECT_FALSE(control::is_live(profile("bob")));
    ASSERT_TRUE(eventually([&] { return fs::exists(result) && !slurp(result).empty(); }, k_patience)) << log();
    EXPECT_EQ(slurp(result), "free\n");
    // Told the stop is a restart, the daemons leave no signoff child.
    for (const char* name : {"alice", "bob"}) EXPECT_FALSE(fs::exists(profile(name) / "signoff.log")) << name;
}

// Computers of the test's own claim a place in alice's home: each claim
// shows as rows of the menu, and the panel's click on an answer reaches
// the daemon: in as a shared device, in as the person's own, or turned away.
TEST_F(TrayDesktop, AClaimShowsAsMenuRowsAndTheClickedAnswerReachesTheDaemon) {
    // The tray's daemons keep their vault keys beside their vaults, as a
    // test-mode daemon does: read here the same way.
    ScopedEnv test_mode{"TARNWICK1_TEST_MODE", "1"};
    ScopedEnv serve{"TARNWICK1_SERVE", nullptr};
    ScopedEnv given_key{"TARNWICK1_VAULT_KEY", nullptr};
    // The test's own way into alice's owner API, beside the tray's.
    auto owner = tray::Supervisor::load_from(data_.string(), temp() / "home", std::string("alice"));
    ASSERT_TRUE(owner.has_value()) << owner.error().message;
    owner->call_time_out = std::chrono::milliseconds(10'000);
    const auto call = [&](const char* method, const std::string& path,
                          std::optional<std::string> body = {}) -> std::optional<std::string> {
        auto api = tray::owner_api_for(*owner, "alice");
        if (!api) return std::nullopt;
        auto answer = tray::owner_call(owner->agent, method, api->base + path, api->token, std::move(body),
                                       std::chrono::milliseconds(10'000));
        if (!answer) {
            owner->sessions->drop("alice");
            return std::nullopt;
        }
        return *answer;
    };

    // A first run makes alice's home; the tray quits so that it can be read.
    auto tray = std::make_unique<Running>(std::vector<std::string>{}, desktop_env(), false, TARNWICK_TRAY_PROGRAM);
    ASSERT_TRUE(eventually([&] { return !panel->registered().empty(); }, k_patience)) << log() << tray->err();
    std::string item = panel->registered().back();
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& found : space::all(profile("alice"), Env::system()))
                if (found.second.home) {
                    const auto stats = call("GET", "/owner/api/stats");
                    if (!stats) return false;
                    const json read = json::parse(*stats, nullptr, false);
                    return read.is_object() && read.value("opening", std::uint64_t(1)) == 0;
                }
            return false;
        },
        k_patience))
        << log();
    ASSERT_TRUE(click_label(item, "Quit Tarnwick")) << log();
    ASSERT_EQ(tray->wait_exit(), 0) << log() << tray->err();
    owner->sessions->drop("alice");
    TrayClaimant computer;
    computer.folder = profile("alice");
    ASSERT_NO_FATAL_FAILURE(read_stopped_home(profile("alice"), computer.home));

    tray = std::make_unique<Running>(std::vector<std::string>{}, desktop_env(), false, TARNWICK_TRAY_PROGRAM);
    ASSERT_TRUE(eventually([&] { return panel->registered().size() >= 2; }, k_patience)) << log() << tray->err();
    item = panel->registered().back();
    // A door hailed before the home is open would be left alone by the
    // computer's client for a while.
    ASSERT_TRUE(eventually(
        [&] {
            const auto info = call("GET", "/owner/api/spaces/" + computer.home.address);
            if (!info) return false;
            const json read = json::parse(*info, nullptr, false);
            return read.is_object() && read.value("open", false) && door_port_of(profile("alice")) != 0;
        },
        k_patience))
        << log();

    // The room's waiting page, as opened so far. The tray also opens the
    // room once after its start, which on a loaded machine can come while
    // the answers below are given: only the waiting page is theirs.
    const auto waiting_opens = [&] {
        std::size_t n = 0;
        for (const auto& url : opened()) n += url.find("/owner/enter?go=settings&at=waiting#") != std::string::npos;
        return n;
    };
    // Each answer, given from the menu to a computer of its own. "As mine"
    // only opens the room's waiting page; the test then answers there as
    // the page does.
    enum class Answer { shared, mine, decline };
    struct Case {
        Answer answer;
        std::size_t row;          // of the claim's rows below
        const char* claim_reads;  // what DEVICE.CLAIM then answers
        std::optional<bool> mine; // on the roster, as the person's own or not
    };
    const Case cases[] = {
        {Answer::shared, 1, "accepted", false},
        {Answer::mine, 2, "accepted", true},
        {Answer::decline, 3, "declined", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const auto key = hail::SigningKey::generate();
        const std::string as = computer.signed_in(key);
        const auto offer = call("POST", "/owner/api/pair/browser");
        ASSERT_TRUE(offer);
        const json waiting = computer.claim(*offer, as);
        ASSERT_EQ(waiting.value("state", ""), "waiting") << waiting.dump();
        const std::string mark = waiting.value("mark", "");
        ASSERT_FALSE(mark.empty()) << waiting.dump();

        // The claim's rows lead the menu, its separator after them.
        const std::vector<std::string> rows = {
            "A device showing " + mark + " wants to be you",
            "  Accept as a shared device (a server): it holds nothing that cannot be taken back",
            "  Accept " + tray::mark_word(mark) + " as mine…",
            "  Decline",
            "",
        };
        std::vector<MenuEntry> shown;
        ASSERT_TRUE(eventually([&] { return !(shown = menu(item)).empty() && shown.front().label == rows.front(); },
                               k_patience))
            << log();
        ASSERT_GE(shown.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(shown[i].label, rows[i]) << i;
        // Whether the roster names the key, and as whose.
        const auto roster_mine = [&]() -> std::optional<bool> {
            const auto listed = call("GET", "/owner/api/authentications");
            const json read = listed ? json::parse(*listed, nullptr, false) : json();
            if (!read.is_array()) return std::nullopt;
            for (const auto& a : read)
                if (a.is_object() && a.value("did", "") == TrayClaimant::did(key)) return a.value("mine", false);
            return std::nullopt;
        };
        EXPECT_FALSE(roster_mine());
        const std::size_t waiting_before = waiting_opens();

        ASSERT_TRUE(click_label(item, rows[c.row])) << log();
        if (c.answer == Answer::mine) {
            // The room opens on the waiting claim, which waits for the page.
            ASSERT_TRUE(eventually([&] { return waiting_opens() > waiting_before; }, k_patience)) << log();
            EXPECT_TRUE(entry_of(item, rows.front()));
            EXPECT_FALSE(roster_mine());
            const auto answered = call("POST", "/owner/api/claim", R"({"accept":true,"mine":true})");
            ASSERT_TRUE(answered);
            EXPECT_EQ(json::parse(*answered, nullptr, false).value("did", ""), TrayClaimant::did(key)) << *answered;
        } else {
            EXPECT_EQ(waiting_opens(), waiting_before);
        }
        json read;
        ASSERT_TRUE(eventually(
            [&] { return (read = computer.ask("DEVICE.CLAIM" + as)).value("state", "") != "waiting"; }, k_patience))
            << log();
        EXPECT_EQ(read.value("state", ""), c.claim_reads) << read.dump();
        // A shared computer is handed the data key it keeps; the person's
        // own holds the account instead.
        EXPECT_EQ(read.contains("key") && read["key"].is_string(), c.mine == false) << read.dump();
        EXPECT_EQ(roster_mine(), c.mine);
        // Answered, the claim leaves the menu.
        ASSERT_TRUE(eventually([&] { return !entry_of(item, rows.front()) && entry_of(item, "Quit Tarnwick"); },
                               k_patience))
            << log();
    }

    ASSERT_TRUE(click_label(item, "Quit Tarnwick")) << log();
    EXPECT_EQ(tray->wait_exit(), 0) << log() << tray->err();
    EXPECT_FALSE(control::is_live(profile("alice")));
    EXPECT_FALSE(control::is_live(profile("bob")));
}

// The tray copied beside a stand-in daemon, found where it looks for one.
class TrayDesktopStandIn : public TrayDesktop {
protected:
    void SetUp() override {
        TrayDesktop::SetUp();
        fs::create_directories(temp() / "bin");
        fs::copy_file(TARNWICK_TRAY_PROGRAM, program());
        fs::copy_file(TARNWICK_TRAY_STAND_IN, temp() / "bin" / "tarnwick");
        ::chmod(program().c_str(), 0755);
        ::chmod((temp() / "bin" / "tarnwick").c_str(), 0755);
    }
    std::string program() const { return (temp() / "bin" / "tarnwick-tray").string(); }
};

TEST_F(TrayDesktopStandIn, AProfileRowSwitchesAndQuitEndsADaemonThatIgnoresSigterm) {
    Environment e = desktop_env();
    e["STAND_IN_IGNORE_TERM"] = "1";
    auto tray = std::make_unique<Running>(std::vector<std::string>{}, e, false, program());
    ASSERT_TRUE(eventually([&] { return !panel->registered().empty(); }, k_patience)) << log();
    const std::string item = panel->registered().front();
    ASSERT_TRUE(eventually([&] { return both_answer(); }, k_patience)) << log();

    ASSERT_TRUE(click_label(item, "bob · running")) << log();
    ASSERT_TRUE(eventually([&] { return release::Tray::load(data_).active == "bob"; }, k_patience)) << log();

    ASSERT_TRUE(click_label(item, "Quit Tarnwick")) << log();
    // Fifteen seconds of waiting, then the daemons are ended.
    EXPECT_EQ(tray->wait_exit(), 0) << log();
    EXPECT_NE(log().find("tray: alice did not stop in time; ending it\n"), std::string::npos) << log();
    EXPECT_NE(log().find("tray: bob did not stop in time; ending it\n"), std::string::npos) << log();
    EXPECT_FALSE(control::is_live(profile("alice")));
    EXPECT_FALSE(control::is_live(profile("bob")));
}

}  // namespace tray_desktop_program_test
}  // namespace tarnwick::testing
