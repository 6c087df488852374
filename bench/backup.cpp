// A profile snapshot against what a person would do instead: a first
// snapshot of 1,000 files (200 MiB) against `tar -cf - <profile> | gzip -1`,
// and an unchanged second snapshot, which reads metadata only, against a
// bare stat walk of the same tree.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backup/backups.hpp"
#include "bench_util.hpp"

namespace tarnwick_bench_backup {

using namespace tarnwick;
namespace fs = std::filesystem;

// Text of words, which gzip shrinks about as it shrinks a person's files.
std::string words(std::mt19937_64& rng, std::size_t size) {
    static const char* k_words[] = {"the ",   "space ", "frame ", "row ",   "device ", "person ", "mail ",  "snapshot ",
                                    "folder ", "note ",  "1234 ",  "ok\n",   "{\"k\":", "\"v\"}, ", "table ", "sync "};
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) out += k_words[rng() % 16];
    out.resize(size);
    return out;
}

// Every entry below `dir` looked at once, as `find -ls` would.
std::size_t stat_walk(const std::string& dir) {
    std::size_t seen = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ++seen;
        if (S_ISDIR(st.st_mode)) seen += stat_walk(dir + "/" + e->d_name);
    }
    ::closedir(d);
    return seen;
}

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int files = tiny ? 20 : 1000;
    const std::size_t total = tiny ? (1u << 20) : (200u << 20);
    const fs::path box = fs::temp_directory_path() / ("tarnwick-bench-backup-" + std::to_string(::getpid()));
    const fs::path profile = box / "profile";
    const fs::path root = box / "backups";
    const fs::path out = box / "out.tar.gz";
    fs::remove_all(box);

    // Sizes from a few bytes to a few MiB, adding up to `total`.
    std::mt19937_64 rng(7);
    std::vector<double> weights(static_cast<std::size_t>(files));
    double sum = 0;
    for (auto& w : weights) sum += (w = std::exponential_distribution<double>(1.0)(rng));
    for (int i = 0; i < files; ++i) {
        const fs::path file = profile / ("d" + std::to_string(i % 25)) / ("s" + std::to_string(i % 3)) /
                              ("f" + std::to_string(i) + ".txt");
        fs::create_directories(file.parent_path());
        const auto size = static_cast<std::size_t>(weights[static_cast<std::size_t>(i)] / sum * static_cast<double>(total));
        std::ofstream(file, std::ios::binary) << words(rng, size);
    }

    const int runs = bench::runs(argc, argv);
    const bool warm = !tiny;
    std::uint64_t stored = 0;
    const backup::Backups backups(root);
    auto first = [&] {
        fs::remove_all(root);
        backup::Index index;
        bench::Timer t;
        auto taken = backups.take(backup::Kind::profile, "", "", false, profile, nullptr, index);
        const double s = t.seconds();
        if (!taken) bench::die(taken.error().message);
        stored = taken->bytes;
        return s;
    };
    const std::string tar = "tar -cf - -C '" + box.string() + "' profile | gzip -1 > '" + out.string() + "'";
    auto tar_gzip = [&] {
        bench::Timer t;
        if (std::system(tar.c_str()) != 0) bench::die("tar | gzip failed");
        return t.seconds();
    };
    // `--unchanged` measures the second snapshot alone, for profiling it.
    bool only_unchanged = false;
    for (int i = 1; i < argc; ++i) only_unchanged = only_unchanged || std::strcmp(argv[i], "--unchanged") == 0;
    const auto whole = only_unchanged ? bench::Pair{} : bench::interleave(runs, warm, first, tar_gzip);

    backup::Index index;
    if (!backups.take(backup::Kind::profile, "", "", false, profile, nullptr, index)) bench::die("a take failed");
    std::size_t walked = 0;
    auto second = [&] {
        bench::Timer t;
        auto taken = backups.take(backup::Kind::profile, "", "", false, profile, nullptr, index);
        const double s = t.seconds();
        if (!taken) bench::die(taken.error().message);
        return s * 1000;
    };
    auto walk = [&] {
        bench::Timer t;
        walked = stat_walk(profile.string());
        return t.seconds() * 1000;
    };
    const auto unchanged = bench::interleave(runs, warm, second, walk);

    std::printf("%d files, %.1f MiB, %d interleaved runs a side; tar.gz %.1f MiB; %zu entries walked\n", files,
                static_cast<double>(stored) / (1 << 20), runs, only_unchanged ? 0.0 : static_cast<double>(fs::file_size(out)) / (1 << 20),
                walked);
    if (!only_unchanged) bench::report("first profile snapshot", "s", whole, "tar | gzip -1");
    bench::report("unchanged second snapshot", "ms", unchanged, "stat walk");
    fs::remove_all(box);
    return stored > 0 ? 0 : 1;
}

}  // namespace tarnwick_bench_backup

TARNWICK_BENCH_MAIN(backup)
