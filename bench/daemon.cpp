// The real program started over a profile with 100 online spaces: the time
// from its start to the end of its banner, and its resident memory once its
// start task has finished, against starting the same program only to print
// its version, in the same run. Goals: under 300 ms to the banner and under
// 60 MB idle.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.hpp"
#include "model/space.hpp"
#include "running.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr int k_spaces = 100;

void make_profile(const fs::path& root) {
    const fs::path profile = root / "accounts" / "default";
    for (int i = 0; i < k_spaces; ++i) {
        auto record = space::Space::make(static_cast<std::uint64_t>(i + 1), "Space " + std::to_string(i));
        record.online = true;
        if (!record.save(profile / "spaces" / ("space" + std::to_string(i)))) std::abort();
    }
}

// VmRSS of a process, in MB.
double resident_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1000.0;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-daemon-" + std::to_string(::getpid()));
    fs::remove_all(root);
    make_profile(root);
    const testing::Environment env = {{"TARNWICK1_DATA", root.string()},
                                      {"TARNWICK1_VAULT_KEY", std::string(64, '1')},
                                      {"TARNWICK1_PROFILE", std::nullopt},
                                      {"TARNWICK1_PORT", std::nullopt},
                                      {"TARNWICK1_RELAYS", ""},
                                      {"TARNWICK1_REFLECTOR", ""},
                                      {"TARNWICK1_SUPERVISED", std::nullopt}};
    double idle_mb = 0;
    bool served = true;
    const auto times = bench::interleave(
        bench::runs(argc, argv), !bench::tiny(argc, argv),
        [&] {
            bench::Timer t;
            testing::Running daemon({}, env);
            served = daemon.wait_out("  control  : ") && served;
            const double ms = t.seconds() * 1000;
            if (daemon.wait_out("  lookups  : ")) idle_mb = std::max(idle_mb, resident_mb(daemon.pid()));
            daemon.signal(SIGTERM);
            served = daemon.wait_exit() == 0 && served;
            return ms;
        },
        [&] {
            bench::Timer t;
            served = testing::run({"--version"}, env).status == 0 && served;
            return t.seconds() * 1000;
        });
    bench::report("tarnwick to its banner, 100 spaces", "ms", times, "tarnwick --version");
    std::printf("resident once started: %.1f MB (goal under 60 MB)\n", idle_mb);
    fs::remove_all(root);
    return served ? 0 : 1;
}
