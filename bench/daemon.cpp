// Building the daemon value over a profile with 100 spaces: the time to
// build it and the process's resident memory while it is held, against
// listing and reading the same 100 spaces' records alone in the same run. Goals: under
// 300 ms and under 60 MB.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "diag/meter.hpp"
#include "model/space.hpp"
#include "model/space_folders.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr int k_spaces = 100;

fs::path make_profile(const fs::path& root) {
    const fs::path profile = root / "accounts" / "bench";
    for (int i = 0; i < k_spaces; ++i) {
        auto record = space::Space::make(static_cast<std::uint64_t>(i + 1), "Space " + std::to_string(i));
        record.online = true;
        if (!record.save(profile / "spaces" / ("space" + std::to_string(i)))) std::abort();
    }
    return profile;
}

double resident_mb() {
    const auto self = meter::proc_stat(static_cast<int>(::getpid()));
    return self ? static_cast<double>(self->rss) / 1e6 : 0;
}

// The constructor reports the steps of areas not built yet on standard
// error; the figures should not drown in them.
struct Quiet {
    int saved = ::dup(2);
    Quiet() {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
    }
    ~Quiet() {
        ::dup2(saved, 2);
        ::close(saved);
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::setenv("TARNWICK1_VAULT_KEY", "0101010101010101010101010101010101010101010101010101010101010101", 1);
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-daemon-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path profile = make_profile(root);
    std::size_t loaded = 0;
    double held_mb = 0;
    {
        Quiet quiet;
        const auto times = bench::interleave(
            bench::runs(argc, argv), !bench::tiny(argc, argv),
            [&] {
                bench::Timer t;
                auto d = daemon::Daemon::make(profile, {"127.0.0.1", 41000}, {});
                const double ms = t.seconds() * 1000;
                if (!d) std::abort();
                held_mb = std::max(held_mb, resident_mb());
                return ms;
            },
            [&] {
                bench::Timer t;
                loaded = space::all(profile).size();
                return t.seconds() * 1000;
            });
        ::dup2(quiet.saved, 2);
        bench::report("daemon value, 100 spaces", "ms", times, "the 100 spaces listed");
    }
    std::printf("resident while a daemon is held: %.1f MB (goal under 60 MB); records read %zu\n", held_mb, loaded);
    fs::remove_all(root);
    return loaded == k_spaces ? 0 : 1;
}
