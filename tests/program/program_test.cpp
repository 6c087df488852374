// The real program on a temporary data root: a fresh profile's start, its
// banner and files, the control socket, a second instance, the four ways
// of stopping it, one-shot commands with and without a daemon, a restart
// and a wrong key.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <regex>
#include <thread>

#include "app/control.hpp"
#include "model/space_folders.hpp"
#include "daemon/door_here.hpp"
#include "daemon/reach/reach.hpp"
#include "running.hpp"
#include "space_log.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "0202020202020202020202020202020202020202020202020202020202020202";

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Program : public TempFolderTest {
protected:
    Environment env(const char* key = k_key) const {
        return {{"TARNWICK1_DATA", temp().string()}, {"TARNWICK1_VAULT_KEY", std::string(key)},
                {"TARNWICK1_PROFILE", std::nullopt},  {"TARNWICK1_PORT", std::nullopt},
                {"TARNWICK1_RELAYS", ""},             {"TARNWICK1_REFLECTOR", ""},
                {"TARNWICK1_SERVE", std::nullopt},    {"TARNWICK1_TEST_MODE", std::nullopt},
                {"TARNWICK1_PAIR", std::nullopt},     {"TARNWICK1_SUPERVISED", std::nullopt},
                {"TARNWICK1_MANAGED", std::nullopt},  {"INVOCATION_ID", std::nullopt},
                {"NOTIFY_SOCKET", std::nullopt},      {"TARNWICK1_DOOR_PORT", std::nullopt},
                {"TARNWICK1_PORTMAP", "0"}};
    }
    fs::path folder() const { return temp() / "accounts" / "default"; }

    // Starts a daemon and waits for the end of its banner.
    std::unique_ptr<Running> start(Environment environment, bool keep_stdin = false) {
        auto daemon = std::make_unique<Running>(std::vector<std::string>{}, environment, keep_stdin);
        EXPECT_TRUE(daemon->wait_out("  control  : ")) << daemon->out() << daemon->err();
        EXPECT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        return daemon;
    }

    // Whether a UDP socket can take the port on every interface, as the door
    // takes it.
    static bool udp_free(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return bound;
    }

    static std::uint16_t banner_port(const std::string& out) {
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("  http     : http://127\\.0\\.0\\.1:([0-9]+)  \\(recorded in ")))
            return 0;
        return static_cast<std::uint16_t>(std::stoi(m[1]));
    }
};

TEST_F(Program, FreshProfileServesAndRefusesASecondInstance) {
    auto daemon = start(env());
    const std::string out = daemon->out();
    const std::string dir = folder().string();
    EXPECT_NE(out.find("tarnwick1 daemon\n  account  : default\n  data dir : " + dir +
                       "  (isolated from Tarnwick v0 by construction)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  vault    : " + (folder() / "vault.sealed").string() + " (sealed; key from Env) \xE2\x80\x94 new\n"),
              std::string::npos)
        << out;
    // Not a terminal: the link goes without a code.
    const std::uint16_t port = banner_port(out);
    ASSERT_NE(port, 0) << out;
    EXPECT_NE(out.find("  control  : http://127.0.0.1:" + std::to_string(port) +
                       "/owner/enter?go=settings  (run `tarnwick code --url` for a single-use link)\n"),
              std::string::npos)
        << out;
    // The home it made is its one open door; it shows no link of its own.
    EXPECT_NE(out.find("default: 1 door now open"), std::string::npos) << out;
    EXPECT_EQ(out.find("no spaces published"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  lookups  : none \xE2\x80\x94 records served locally at /r/<address> only\n"),
              std::string::npos)
        << out;

    // Its files and their modes.
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(folder() / "control.sock") & 0777, 0600u);
    EXPECT_TRUE(fs::exists(folder() / "vault.sealed"));
    EXPECT_EQ(mode_of(folder() / "vault.sealed"), 0600u);
    // The door is up by the end of the start, on a UDP port of its own.
    std::smatch door;
    const std::string instance = slurp(folder() / "instance.json");
    ASSERT_TRUE(std::regex_match(instance, door,
                                 std::regex("\\{\"door\":([0-9]+),\"pid\":" + std::to_string(daemon->pid()) +
                                            ",\"port\":" + std::to_string(port) + ",\"v\":2\\}\n")))
        << instance;
    const auto door_port = static_cast<std::uint16_t>(std::stoi(door[1]));
    EXPECT_NE(door_port, 0);
    EXPECT_FALSE(udp_free(door_port));
    const auto profile = parse_json(slurp(folder() / "profile.json"));
    ASSERT_TRUE(profile) << slurp(folder() / "profile.json");
    EXPECT_TRUE((*profile)["did"].get<std::string>().starts_with("did:dht:"));

    // The soft limit of open files is raised towards the hard one.
    const std::string limits = slurp("/proc/" + std::to_string(daemon->pid()) + "/limits");
    std::smatch files;
    ASSERT_TRUE(std::regex_search(limits, files, std::regex("Max open files +([0-9]+|unlimited) +([0-9]+|unlimited)")));
    const auto number = [](const std::string& text) {
        return text == "unlimited" ? ~0ull : std::stoull(text);
    };
    EXPECT_EQ(number(files[1]), std::min<unsigned long long>(number(files[2]), 65'536)) << limits;

    // The loopback port serves the local router, to its own host names only.
    const auto ask = [port](const std::string& host) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        std::string reply;
        char buffer[1024];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return reply;
    };
    const std::string healthy = ask("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(healthy.starts_with("HTTP/1.1 200 ") && healthy.ends_with("\r\n\r\nok")) << healthy;
    EXPECT_TRUE(ask("x").starts_with("HTTP/1.1 421 ")) << "a foreign host name is refused";

    // One-shot commands reach it.
    const Ran version = run({"version"}, env());
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(std::regex_match(version.out, std::regex("1\\.1\\.8 /.*tarnwick\n"))) << version.out;
    const Ran code = run({"code", "--url"}, env());
    EXPECT_EQ(code.status, 0) << code.err;
    EXPECT_TRUE(std::regex_match(code.out, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(port) +
                                                      "/owner/enter\\?go=settings#[0-9a-f]{32}\n")))
        << code.out;

    // A second start of the same profile is refused, naming the first.
    const Ran second = run({}, env());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Error: account default is already running as pid " + std::to_string(daemon->pid()) +
                              " \xE2\x80\x94 stop it first\n");

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
    EXPECT_TRUE(udp_free(door_port));
}

enum class Stop { interrupt, terminate, control, supervisor };

class Stopping : public Program, public ::testing::WithParamInterface<Stop> {};

TEST_P(Stopping, EndsInOrderWithStatusZero) {
    const Stop how = GetParam();
    Environment environment = env();
    if (how == Stop::supervisor) environment["TARNWICK1_SUPERVISED"] = "1";
    auto daemon = start(environment, /*keep_stdin=*/true);
    switch (how) {
        case Stop::interrupt: daemon->signal(SIGINT); break;
        case Stop::terminate: daemon->signal(SIGTERM); break;
        case Stop::control: {
            const auto answer = control::ask(folder(), "stop");
            ASSERT_TRUE(answer) << answer.error().message;
            break;
        }
        case Stop::supervisor: daemon->close_stdin(); break;
    }
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
    const bool said = daemon->out().find("\ntarnwick1: the supervisor is gone.\n") != std::string::npos;
    EXPECT_EQ(said, how == Stop::supervisor) << daemon->out();
    // The vault's lock is released: the profile starts again at once.
    auto again = start(env());
    EXPECT_EQ(again->out().find("\xE2\x80\x94 new"), std::string::npos) << again->out();
    again->signal(SIGINT);
    EXPECT_EQ(again->wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(EachTrigger, Stopping,
                         ::testing::Values(Stop::interrupt, Stop::terminate, Stop::control, Stop::supervisor));

TEST_F(Program, SupervisorGoneBeforeServingStopsAtOnce) {
    Environment environment = env();
    environment["TARNWICK1_SUPERVISED"] = "1";
    Running daemon({}, environment);  // standard input already at its end
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
    EXPECT_NE(daemon.out().find("tarnwick1: the supervisor is gone."), std::string::npos) << daemon.out();
}

TEST_F(Program, UnsupervisedIgnoresTheEndOfInput) {
    auto daemon = start(env());  // its standard input was closed at start
    EXPECT_TRUE(control::is_live(folder()));
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait_exit(), 0);
    EXPECT_EQ(daemon->out().find("supervisor"), std::string::npos);
}

TEST_F(Program, CommandsWithoutADaemon) {
    for (const char* command : {"code", "version", "usage"}) {
        const Ran ran = run({command, "--url"}, env());
        EXPECT_EQ(ran.status, 1) << command;
        EXPECT_TRUE(ran.err.starts_with("Error: no running instance for profile default: ")) << ran.err;
    }
    // The agent server needs no daemon to start: at the end of its input it ends.
    const Ran mcp = run({"mcp"}, env());
    EXPECT_EQ(mcp.status, 0) << mcp.err;
    EXPECT_EQ(mcp.out, "");
    const Ran update = run({"update"}, env());
    EXPECT_EQ(update.status, 1);
    EXPECT_EQ(update.err, "Error: TARNWICK1_MANAGED is not set\n");
    const Ran pair = run({"--pair", "https://example.invalid/p"}, env());
    EXPECT_EQ(pair.status, 1);
    // A fresh folder shows its mark, then the link is read: it carries no code.
    EXPECT_NE(pair.out.find("  pairing  : this device shows "), std::string::npos) << pair.out;
    EXPECT_EQ(pair.err, "Error: that is not a pairing link: it carries no code\n");
    EXPECT_FALSE(fs::exists(folder() / "vault.sealed"));
    EXPECT_FALSE(fs::exists(folder().string() + ".device.key"));
}

TEST_F(Program, AServedFolderIsPublishedOpenlyWithItsHours) {
    const fs::path shared = temp() / "Shared Stuff";
    fs::create_directories(shared);
    auto daemon = std::make_unique<Running>(std::vector<std::string>{"serve", shared.string(), "--hours", "9-5"}, env());
    ASSERT_TRUE(daemon->wait_out("  lookups  : ")) << daemon->err();
    // The space is made, the folder linked in and published openly, and
    // the space is open with the hours given.
    fs::path made;
    for (const auto& [found, record] : space::all(folder(), Env::system()))
        if (record.name == "Shared Stuff") made = found;
    ASSERT_FALSE(made.empty());
    EXPECT_TRUE(wait_logged(made, "publish/files/", "open")) << daemon->err();
    // The tier and the hours follow the publishing, in the record. They
    // are settings rows, written one after the other, so the record may
    // show the hours a moment before the tier.
    const auto until = std::chrono::steady_clock::now() + k_patience;
    std::optional<space::Space> seen;
    bool set = false;
    while (!set && std::chrono::steady_clock::now() < until) {
        for (const auto& [found, record] : space::all(folder(), Env::system()))
            if (found == made) seen = record;
        set = seen && seen->hours == "9-5" && seen->tier == space::Tier::open;
        if (!set) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(seen) << daemon->err();
    EXPECT_EQ(seen->hours, "9-5") << daemon->err();
    EXPECT_EQ(seen->tier, space::Tier::open) << daemon->err();
    EXPECT_EQ(daemon->err().find("could not"), std::string::npos) << daemon->err();
    EXPECT_TRUE(control::is_live(folder()));
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait_exit(), 0);
}

TEST_F(Program, WrongKeyIsRefused) {
    {
        auto daemon = start(env());
        daemon->signal(SIGINT);
        ASSERT_EQ(daemon->wait_exit(), 0);
    }
    const Ran wrong = run({}, env("0303030303030303030303030303030303030303030303030303030303030303"));
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(wrong.err.starts_with("Error: could not open the vault at " + (folder() / "vault.sealed").string() +
                                      " with this device's key (the seal did not open).\n"))
        << wrong.err;
}

TEST_F(Program, AStewardsLinksNameItsLanAddress) {
    auto daemon = std::make_unique<Running>(std::vector<std::string>{"--steward"}, env());
    ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
    const std::string out = daemon->out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("  http     : http://0\\.0\\.0\\.0:([0-9]+)  "))) << out;
    const auto lan = daemon::lan_ip();
    const std::string host = lan ? *lan : std::string("0.0.0.0");  // no LAN address: the base stays as it was
    EXPECT_NE(out.find("  control  : http://" + host + ":" + m[1].str() + "/owner/enter?go=settings"), std::string::npos)
        << out;
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait_exit(), 0);
}

TEST_F(Program, ADeviceWhoseTapCannotAskFailsClosed) {
    fs::create_directories(temp() / "accounts");
    spill(temp() / "accounts" / "default.boot.json",
          R"({"v":1,"person":"someone","device_key":")" + std::string(64, '5') +
              R"(","delegation":"","home":"home","home_link":"https://example.invalid/v/home"})");
    const Ran ran = run({}, env());
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.out.find("  device   : of someone's; asking their devices for this account's key (a tap)"),
              std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.err, "Error: the home link in the boot file does not read: that is not a space address\n");
    EXPECT_FALSE(fs::exists(folder() / "vault.sealed"));
}

TEST_F(Program, OlderProfilesFolderIsMoved) {
    fs::create_directories(temp() / "profiles" / "default");
    auto daemon = start(env());
    EXPECT_TRUE(fs::is_symlink(temp() / "profiles"));
    EXPECT_TRUE(fs::exists(temp() / "accounts" / "default" / "vault.sealed"));
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait_exit(), 0);
}

}  // namespace
}  // namespace tarnwick::testing
