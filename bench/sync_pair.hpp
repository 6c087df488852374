#pragma once
// bench/sync's two programs: A, a person owning a space made by `tarnwick
// serve <folder>`, and B, another person keeping a copy of it as a
// collaborator, on two data roots of one machine, talking over loopback
// (test mode, so that another person's door on this machine is a way).
// The profiles are joined as tests/common/two_profiles.hpp does it; B's
// exchange is asked for through its owner page's API with an owner
// session. Main thread only; every call blocks; a failure ends the bench.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "bench_util.hpp"
#include "program_http.hpp"
#include "program_door.hpp"
#include "running.hpp"
#include "two_profiles.hpp"

namespace tarnwick::bench {

// user + system CPU seconds of a process.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A field of /proc/<pid>/status in MiB (VmRSS, the resident memory now;
// VmHWM, its peak since the last reset); 0 when the process is gone.
inline double status_mib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}
// Starts the process's peak (VmHWM) afresh from its resident memory now.
inline void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Bytes through the loopback interface, both ways, so far (every process's).
inline std::uint64_t loopback_bytes() {
    std::ifstream in("/proc/net/dev");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos) continue;
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t v[9] = {};
        for (auto& x : v) fields >> x;
        return v[0] + v[8];
    }
    return 0;
}

// The running programs, ended by the bench's own end: when it dies (a
// failure, or a signal such as a time-out's) nothing of it stays running.
inline std::atomic<pid_t> g_programs[2] = {0, 0};
inline void end_programs() {
    for (auto& p : g_programs)
        if (const pid_t pid = p.exchange(0); pid > 0) ::kill(pid, SIGKILL);
}
inline void end_programs_on(int sig) {
    end_programs();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

class SyncPair {
public:
    explicit SyncPair(const std::filesystem::path& root)
        : a_root_(root / "a"), b_root_(root / "b") {
        std::filesystem::create_directories(root / "Shared");
        setenv("TARNWICK1_VAULT_KEY", key_.c_str(), 1);
        // A's profile and its space; B's profile.
        run_once(a_root_, {"serve", (root / "Shared").string()});
        run_once(b_root_, {});
        testing::two_profiles::Profile a, b;
        check(testing::two_profiles::read_profile(profile_of(a_root_), true, a), "A");
        check(testing::two_profiles::read_profile(profile_of(b_root_), false, b), "B");
        shared_ = a.folder;
        check(testing::two_profiles::address_of(profile_of(a_root_), {}, a.index, address_), "A's space");
        // Joined as an accepted invitation leaves it.
        check(testing::two_profiles::invite(profile_of(a_root_), {}, address_, b.person, "B"), "invite");
        const std::string way = "wt://127.0.0.1:" + std::to_string(door_port(profile_of(a_root_))) + "/" + address_ +
                                "#" + base64url_encode(a.pin);
        check(testing::two_profiles::join(profile_of(b_root_), address_, way, a.tier, *a.cap, "Shared", copy_),
              "join");
    }
    ~SyncPair() { stop(); }

    void start() {
        // The space is A's now: a second `serve` would make another.
        a_ = launch(a_root_, {});
        b_ = launch(b_root_, {});
        g_programs[0] = a_->pid();
        g_programs[1] = b_->pid();
        static const bool hooked = [] {
            std::atexit(end_programs);
            for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, end_programs_on);
            return true;
        }();
        (void)hooked;
        a_web_ = web_port(*a_);
        b_web_ = web_port(*b_);
        b_token_ = owner_token(b_root_, b_web_);
        // The first exchange brings the copy level (its roster, its rows).
        sync_now();
    }
    // Both programs stopped and started again, untimed.
    void restart() {
        stop();
        start();
    }
    void stop() {
        g_programs[0] = 0;
        g_programs[1] = 0;
        for (auto* p : {&a_, &b_})
            if (*p) {
                (*p)->signal(SIGTERM);
                (void)(*p)->wait_exit();
                p->reset();
            }
    }

    const std::filesystem::path& shared() const { return shared_; }
    // Where A keeps its spaces' own folders (their `_meta`).
    std::filesystem::path a_spaces() const { return profile_of(a_root_) / "spaces"; }
    const std::filesystem::path& copy() const { return copy_; }

    // B's exchange with A's door, at once; it ends the bench unless it
    // answers 200 with no error in the status.
    void sync_now() {
        const auto [status, body] = http(b_web_, "POST", "/owner/api/joined/" + address_ + "/sync", b_token_);
        if (status != 200) die("sync: " + std::to_string(status) + " " + body + "\nB: " + b_->err());
        const json j = json::parse(body, nullptr, false);
        if (!j.is_object() || j.contains("error")) die("sync: " + body);
    }
    std::pair<pid_t, pid_t> pids() const { return {a_->pid(), b_->pid()}; }
    // CPU seconds of A's and B's programs so far.
    std::pair<double, double> cpu() const { return {cpu_seconds(a_->pid()), cpu_seconds(b_->pid())}; }

private:
    testing::Environment env(const std::filesystem::path& root) const {
        auto e = env_of(root, key_);
        e["TARNWICK1_TEST_MODE"] = "1";
        for (const char* unset : {"TARNWICK1_SERVE", "TARNWICK1_PAIR", "TARNWICK1_MANAGED", "INVOCATION_ID",
                                  "NOTIFY_SOCKET", "TARNWICK1_ALLOW_PUBLISH"})
            e[unset] = std::nullopt;
        return e;
    }
    std::unique_ptr<testing::Running> launch(const std::filesystem::path& root, const std::vector<std::string>& words) {
        auto p = std::make_unique<testing::Running>(words, env(root));
        if (!p->wait_out("\n  lookups  : ")) die("the program did not start: " + p->err());
        return p;
    }
    void run_once(const std::filesystem::path& root, const std::vector<std::string>& words) {
        auto p = launch(root, words);
        p->signal(SIGTERM);
        if (p->wait_exit() != 0) die("the program did not stop cleanly: " + p->err());
    }
    static void check(const std::string& failed, const char* what) {
        if (!failed.empty()) die(std::string(what) + ": " + failed);
    }
    static std::uint16_t web_port(testing::Running& p) {
        std::smatch m;
        const std::string out = p.out();
        if (!std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)  \\(recorded")))
            die("no web port in: " + out);
        return static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    std::string owner_token(const std::filesystem::path& root, std::uint16_t port) const {
        const auto ran = testing::run({"code"}, env(root));
        if (ran.status != 0) die("code: " + ran.err);
        const std::string code = ran.out.substr(0, ran.out.find('\n'));
        const auto [status, body] = http(port, "POST", "/owner/api/session", "", "{\"code\":\"" + code + "\"}");
        std::smatch m;
        if (!std::regex_search(body, m, std::regex("\"token\":\"([0-9a-f]{64})\"")))
            die("no owner session: " + std::to_string(status) + " " + body);
        return m[1].str();
    }

    const std::string key_ = std::string(64, '4');
    std::filesystem::path a_root_, b_root_, shared_, copy_;
    std::string address_;
    std::unique_ptr<testing::Running> a_, b_;
    std::uint16_t a_web_ = 0, b_web_ = 0;
    std::string b_token_;
};

// Writes `bytes` at `at` inside the file and flushes them.
inline void overwrite(const std::filesystem::path& file, std::uint64_t at, const std::string& bytes) {
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    if (!f || std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0 ||
        ::fdatasync(::fileno(f)) != 0)
        die("overwriting " + file.string());
    std::fclose(f);
}

}  // namespace tarnwick::bench
