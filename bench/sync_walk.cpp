// The change list of a space folder: a first walk that hashes every file
// (the baseline) against a walk over files already seen, which must read
// metadata only, and one over files whose metadata alone changed.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.hpp"
#include "store/walk.hpp"

namespace tarnwick_bench_sync_walk {

using namespace tarnwick;
using namespace tarnwick::store;
namespace fs = std::filesystem;

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int files = tiny ? 40 : 2000;
    const std::size_t size = tiny ? 1024 : 64 * 1024;
    const fs::path space = fs::temp_directory_path() / ("tarnwick-bench-walk-" + std::to_string(::getpid()));
    fs::remove_all(space);
    const std::string bytes(size, 'x');
    for (int i = 0; i < files; ++i) {
        const fs::path file = space / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".bin");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes << i;
    }

    // Ours: walks over files already seen (metadata only) and over files
    // whose metadata changed but whose bytes did not (hashed again, found
    // unchanged). The baseline: a walk that hashes every file, as a first
    // walk does.
    sync::State state;
    for (const auto& c : sync::changes_as_walked(space, {}, state))
        if (c.seen) state.seen[c.path] = *c.seen;
    sync::State touched_state = state;
    for (auto& [path, entry] : touched_state.seen.whole()) entry.mtime = 0;

    std::size_t fresh = 0, after_noting = 0, after_touching = 0;
    auto walk = [&](const sync::State& with, std::size_t& found) {
        bench::Timer t;
        found = sync::changes_as_walked(space, {}, with).size();
        return files / t.seconds();
    };
    const sync::State empty;
    const int runs = bench::runs(argc, argv);
    const bool warm = !tiny;
    const auto seen = bench::interleave(runs, warm, [&] { return walk(state, after_noting); },
                                        [&] { return walk(empty, fresh); });
    const auto touched = bench::interleave(runs, warm, [&] { return walk(touched_state, after_touching); },
                                           [&] { return walk(empty, fresh); });

    std::printf("%d files of %zu bytes, %d interleaved runs a side; changes: %zu new, %zu after noting, %zu after "
                "touching\n",
                files, size, runs, fresh, after_noting, after_touching);
    bench::report("walk, every file seen", "files/s", seen, "all hashed");
    bench::report("walk, every file touched", "files/s", touched, "all hashed");
    fs::remove_all(space);
    return after_noting == 0 && after_touching == 0 && fresh == static_cast<std::size_t>(files) ? 0 : 1;
}

}  // namespace tarnwick_bench_sync_walk

TARNWICK_BENCH_MAIN(sync_walk)
