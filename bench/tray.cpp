// One pass of the tray's `serve_picks` over two quiet profiles (each
// answers on its control socket and has no request waiting) against the
// bare `GET profiles/switch` requests the pass makes, with the same client,
// interleaved. The pass adds the liveness probe of each control socket,
// the read of each instance.json and the cached session's lookup; goal: at
// most 1.3 times the bare requests. The owner API is a loopback server
// answering null, so the figures are the tray's own work and the requests.
// --tiny: 5 passes a run instead of 100.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "loopback_http.hpp"
#include "tray/requests.hpp"
#include "tray/sessions.hpp"

extern char** environ;

namespace tarnwick_bench_tray {

using namespace tarnwick;
namespace fs = std::filesystem;
using tarnwick::bench::die;

namespace {

// A control socket that takes each connection and closes it, as the
// liveness probe needs.
class Answering {
public:
    explicit Answering(const fs::path& folder) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        const std::string path = (folder / "control.sock").string();
        std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 64) != 0)
            die("cannot listen at " + path);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) ::close(c);
            }
        });
    }
    ~Answering() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A child that stands for a daemon in the supervisor's list: it only waits.
pid_t waiting_child() {
    std::string program = "/bin/sleep", seconds = "3600";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) die("cannot start sleep");
    return pid;
}

}  // namespace

int run(int argc, char** argv) {
    const int passes = bench::tiny(argc, argv) ? 5 : 100;
    char name[] = "/tmp/twb-XXXXXX";
    if (::mkdtemp(name) == nullptr) die("no temporary folder");
    const fs::path root = name;
    testing::LoopbackHttp server(1'000'000);
    server.otherwise({200, "null"});
    auto made = tray::Supervisor::load_from(root.string(), root, std::nullopt);
    if (!made) die(made.error().message);
    tray::Supervisor s = std::move(*made);
    s.headless = true;
    std::vector<std::unique_ptr<Answering>> sockets;
    std::vector<pid_t> pids;
    for (const char* profile : {"a", "b"}) {
        const fs::path folder = root / "accounts" / profile;
        fs::create_directories(folder);
        std::ofstream(folder / "instance.json") << "{\"pid\":1,\"port\":" << server.port() << ",\"v\":2}\n";
        sockets.push_back(std::make_unique<Answering>(folder));
        s.sessions->put(profile, "token");
        pids.push_back(waiting_child());
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("no pipe");
        ::close(pipe_fds[0]);
        s.children.emplace_back(profile, tray::Child(pids.back(), pipe_fds[1]));
    }
    const std::set<std::string> due = {"a", "b"};
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/owner/api/profiles/switch";
    const auto pair = bench::interleave(
        bench::runs(argc, argv), !bench::tiny(argc, argv),
        [&] {
            bench::Timer t;
            for (int i = 0; i < passes; ++i)
                if (tray::serve_picks(s, due)) die("a quiet profile asked for something");
            return t.seconds() * 1e3 / passes;
        },
        [&] {
            bench::Timer t;
            for (int i = 0; i < passes; ++i)
                for (int j = 0; j < 2; ++j)
                    if (!tray::owner_call(s.agent, "GET", url, "token")) die("the bare request failed");
            return t.seconds() * 1e3 / passes;
        });
    bench::report("serve_picks, two quiet profiles", "ms", pair, "bare GETs");
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    s.children.clear();
    sockets.clear();
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_tray

TARNWICK_BENCH_MAIN(tray)
