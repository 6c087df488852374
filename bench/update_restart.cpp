// A managed server's restart onto a new version, from the owner's
// `POST /owner/api/update` (the version's folder already in place, so only
// the link moves) to the new program answering /healthz, against the same
// steps done by hand: the control socket's `stop`, the link swapped with
// `mv -T`, the program started through it. Both end in the same start;
// ours adds the second the daemon waits so that the request's answer gets
// out before it stops. Interleaved runs, medians with their spread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "app/control.hpp"
#include "bench_util.hpp"
#include "program_http.hpp"
#include "programs.hpp"
#include "running.hpp"

namespace tarnwick_bench_update_restart {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::Environment;
using tarnwick::testing::Running;

constexpr const char* k_vault_key = "5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d";

// A version folder as an install leaves it: its program runs the built one.
void lay(const fs::path& managed, const std::string& version) {
    const fs::path program = managed / "app" / version / "usr" / "bin" / "tarnwick";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nexec '" << TARNWICK_PROGRAM << "' \"$@\"\n";
    fs::permissions(program, fs::perms(0755));
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
        tarnwick::bench::die("no free loopback port");
    ::close(fd);
    return ntohs(at.sin_port);
}

struct Bench {
    fs::path root;
    fs::path data;
    fs::path managed;
    fs::path profile;
    std::uint16_t port = 0;
    Environment env;
    std::string version = "1.2.0";  // where the link points now
    std::unique_ptr<Running> daemon;

    fs::path link() const { return managed / "run" / "default"; }
    std::string other() const { return version == "1.2.0" ? "1.3.0" : "1.2.0"; }

    void start() {
        daemon = std::make_unique<Running>(std::vector<std::string>{}, env, false, (link() / "usr/bin/tarnwick").string());
    }
    // Waits for /healthz; false when the program ended first.
    bool answers() {
        for (;;) {
            if (tarnwick::bench::http(port, "GET", "/healthz", "").first == 200) return true;
            if (::kill(daemon->pid(), 0) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::string token() {
        const auto code = tarnwick::control::request_code(profile);
        if (!code) tarnwick::bench::die("no code: " + code.error().message);
        const auto [status, body] =
            tarnwick::bench::http(port, "POST", "/owner/api/session", "", R"({"code":")" + *code + "\"}");
        std::smatch m;
        if (status != 200 || !std::regex_search(body, m, std::regex("\"token\":\"([0-9a-f]{64})\"")))
            tarnwick::bench::die("no session: " + body);
        return m[1].str();
    }

    // From the request to the new program answering.
    double by_request() {
        std::ofstream(data / "tray.json") << R"({"active":"default","check":false,"available":{"version":")" << other()
                                          << R"(","notes":"","pub_date":"","url":"https://example.invalid/r","signature":"x"}})";
        const std::string bearer = token();
        tarnwick::bench::Timer t;
        const auto [status, body] = tarnwick::bench::http(port, "POST", "/owner/api/update", bearer);
        if (status != 200) tarnwick::bench::die("the install was refused: " + body);
        if (daemon->wait_exit() != 0) tarnwick::bench::die("the program did not stop cleanly: " + daemon->err());
        start();
        if (!answers()) tarnwick::bench::die("the new program did not answer: " + daemon->err());
        const double ms = t.seconds() * 1000;
        version = other();
        return ms;
    }
    // The same stop and start by hand.
    double by_hand() {
        tarnwick::bench::Timer t;
        if (auto said = tarnwick::control::ask(profile, "stop"); !said)
            tarnwick::bench::die("stop: " + said.error().message);
        if (daemon->wait_exit() != 0) tarnwick::bench::die("the program did not stop cleanly: " + daemon->err());
        const fs::path fresh = managed / "run" / "default.new";
        if (!tarnwick::bench::run_program({"ln", "-sfn", "../app/" + other(), fresh.string()}) ||
            !tarnwick::bench::run_program({"mv", "-T", fresh.string(), link().string()}))
            tarnwick::bench::die("the link could not be swapped");
        start();
        if (!answers()) tarnwick::bench::die("the new program did not answer: " + daemon->err());
        const double ms = t.seconds() * 1000;
        version = other();
        return ms;
    }
};

}  // namespace

int run(int argc, char** argv) {
    Bench b;
    b.root = fs::temp_directory_path() / ("tarnwick-bench-update-restart-" + std::to_string(::getpid()));
    fs::remove_all(b.root);
    b.data = b.root / "data";
    b.managed = b.root / "managed";
    b.profile = b.data / "accounts" / "default";
    for (const char* v : {"1.2.0", "1.3.0"}) lay(b.managed, v);
    fs::create_directories(b.managed / "run");
    fs::create_directory_symlink("../app/1.2.0", b.link());
    b.port = free_port();
    b.env = {{"TARNWICK1_DATA", b.data.string()},   {"TARNWICK1_VAULT_KEY", k_vault_key},
             {"TARNWICK1_PROFILE", std::nullopt},   {"TARNWICK1_PORT", std::to_string(b.port)},
             {"TARNWICK1_DOOR_PORT", std::nullopt}, {"TARNWICK1_RELAYS", ""},
             {"TARNWICK1_REFLECTOR", ""},           {"TARNWICK1_SUPERVISED", std::nullopt},
             {"TARNWICK1_PORTMAP", "0"},            {"TARNWICK1_MANAGED", b.managed.string()},
             {"TARNWICK1_UPDATES_URL", "http://127.0.0.1:9/"}, {"TARNWICK1_UPDATE_CHECK", "0"},
             {"TARNWICK1_AUTO_UPDATE", std::nullopt},
             // An install onto a folder already in place checks no signature.
             {"TARNWICK1_TEST_MODE", "1"},          {"TARNWICK1_RELEASE_KEY", "unused"}};
    b.start();
    if (!b.daemon->wait_out("  lookups  : ")) tarnwick::bench::die("the program did not start: " + b.daemon->err());

    const int runs = tarnwick::bench::runs(argc, argv);
    const auto pair = tarnwick::bench::interleave(runs, !tarnwick::bench::tiny(argc, argv), [&] { return b.by_request(); },
                                                  [&] { return b.by_hand(); });
    tarnwick::bench::report("restart onto a version in place", "ms", pair, "stop, mv -T, start");
    // The daemon waits a second on purpose before it stops, so that the
    // request that asked is answered first; what is left is the restart.
    tarnwick::bench::Pair rest = pair;
    for (double* x : {&rest.ours.median, &rest.ours.min, &rest.ours.max}) *x -= 1000.0;
    tarnwick::bench::report("the same less its 1 s answer wait", "ms", rest, "stop, mv -T, start");
    std::printf("goal: at most 1.3x the steps by hand\n");
    b.daemon->signal(SIGTERM);
    const int status = b.daemon->wait_exit();
    if (status != 0)
        std::fprintf(stderr, "bench: the program ended with %d on SIGTERM: %s\n", status, b.daemon->err().c_str());
    fs::remove_all(b.root);
    return status == 0 ? 0 : 1;
}

}  // namespace tarnwick_bench_update_restart

TARNWICK_BENCH_MAIN(update_restart)
