// The storage budget's walk: `storage::measure` over a profile of 10,000
// files in 500 folders against `du -sb` of the same folders, the tool a
// person would use; the page cache warm for both (each runs once first).
// Goal: at most 1.2x the time of du.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.hpp"
#include "daemon/storage.hpp"

namespace tarnwick_bench_storage {

using namespace tarnwick;
namespace fs = std::filesystem;

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int folders = tiny ? 10 : 500;
    const int per_folder = 20;
    const fs::path box = fs::temp_directory_path() / ("tarnwick-bench-storage-" + std::to_string(::getpid()));
    const fs::path profile = box / "profile";
    std::uint64_t written = 0;
    for (int f = 0; f < folders; ++f) {
        // Spaces, chats and frames, nested a level or two as spaces are.
        const char* area = f % 10 == 0 ? "chats" : f % 10 == 1 ? "frames" : "spaces";
        const fs::path folder = profile / area / ("s" + std::to_string(f / 25)) / ("d" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < per_folder; ++i) {
            const std::size_t size = static_cast<std::size_t>((f * 131 + i * 17) % 4096);
            std::ofstream(folder / ("f" + std::to_string(i)), std::ios::binary) << std::string(size, 'x');
            written += size;
        }
    }
    const std::string du = "du -sb '" + (profile / "spaces").string() + "' '" + (profile / "chats").string() + "' '" +
                           (profile / "frames").string() + "' > /dev/null";
    std::uint64_t measured = 0;
    const auto times = bench::interleave(
        bench::runs(argc, argv), !tiny,
        [&] {
            bench::Timer t;
            measured = daemon::storage::measure(profile);
            return t.seconds() * 1000;
        },
        [&] {
            bench::Timer t;
            if (std::system(du.c_str()) != 0) bench::die("du failed");
            return t.seconds() * 1000;
        });
    if (measured != written) bench::die("the walk counted " + std::to_string(measured) + " of " + std::to_string(written));
    bench::report("storage::measure (10,000 files)", "ms", times, "du -sb");
    std::error_code ec;
    fs::remove_all(box, ec);
    return 0;
}

}  // namespace tarnwick_bench_storage

TARNWICK_BENCH_MAIN(storage)
