// The change list of a space folder: a first walk that hashes every file
// (the baseline) against a walk over files already seen, which must read
// metadata only, and one over files that were only touched.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.hpp"
#include "store/walk.hpp"

using namespace tarnwick;
using namespace tarnwick::store;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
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

    sync::State state;
    bench::Timer first;
    const auto changes = sync::changes_as_walked(space, {}, state);
    const double hashed = files / first.seconds();
    for (const auto& c : changes)
        if (c.seen) state.seen[c.path] = *c.seen;

    bench::Timer second;
    const auto none = sync::changes_as_walked(space, {}, state);
    const double seen = files / second.seconds();

    for (const auto& [path, entry] : state.seen) {
        const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ::utimensat(AT_FDCWD, (space / path).c_str(), times, 0);
    }
    bench::Timer third;
    const auto touched = sync::changes_as_walked(space, {}, state);
    const double rehashed = files / third.seconds();

    std::printf("%d files of %zu bytes; changes: %zu new, %zu after noting, %zu after touching\n", files, size,
                changes.size(), none.size(), touched.size());
    bench::report("walk, every file new (hashed)", hashed, "files/s", "hashed", hashed);
    bench::report("walk, every file seen (metadata only)", seen, "files/s", "hashed", hashed);
    bench::report("walk, every file touched (rehashed)", rehashed, "files/s", "hashed", hashed);
    fs::remove_all(space);
    return none.empty() && touched.empty() && changes.size() == static_cast<std::size_t>(files) ? 0 : 1;
}
