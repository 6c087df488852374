// Installing a frame from a catalog: a package of 500 files (16 MiB of bytes
// that do not compress, made by tar -czf) served by a loopback HTTP server
// in this process, installed with library::install (download, SHA-256,
// unpack into staging, manifest, swap into place), against the same steps
// by hand: `curl` to a file, `sha256sum` of it and `tar -xzf` into a fresh
// folder, run as one shell line. Every run installs into a fresh folder,
// removed outside the timing.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "programs.hpp"
#include "frames/install.hpp"
#include "loopback_http.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

namespace tarnwick_bench_frames_install {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// A frame folder of `files` files, `total` bytes of noise in all, spread
// over folders two deep.
void make_frame(const fs::path& frame, int files, std::size_t total) {
    const std::size_t each = total / static_cast<std::size_t>(files);
    std::string bytes(total, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    for (int i = 0; i < files; ++i) {
        const auto at = static_cast<std::size_t>(i) * each;
        const fs::path file = i == 0 ? frame / "frame.json"
                                     : frame / ("d" + std::to_string(i % 8)) / ("e" + std::to_string(i % 40)) /
                                           ("f" + std::to_string(i) + ".js");
        fs::create_directories(file.parent_path());
        const std::string_view content =
            i == 0 ? std::string_view("{\"name\":\"Bench\"}") : std::string_view(bytes).substr(at, each);
        if (auto written = write_whole(file, content, {.mode = 0644, .flush = false, .before_rename = {}}); !written)
            bench::die(written.error().message);
    }
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_encode(ByteView(digest, length));
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int files = tiny ? 40 : 500;
    const std::size_t total = tiny ? 1024 * 1024 : 16 * 1024 * 1024;
    const fs::path box = fs::temp_directory_path() / ("tarnwick-bench-install-" + std::to_string(::getpid()));
    (void)remove_tree(box);
    make_frame(box / "src" / "bench", files, total);
    const fs::path package_file = box / "bench.tgz";
    if (!bench::run_program({"tar", "-C", (box / "src").string(), "-czf", package_file.string(), "bench"}))
        bench::die("tar -czf failed");
    const auto package = read_file(package_file);
    if (!package) bench::die(package.error().message);
    const std::string digest = sha256_hex(*package);

    tarnwick::testing::LoopbackHttp server(100'000);
    server.put("/bench.tgz", {200, *package});
    library::CatalogItem item;
    item.id = "bench";
    item.package_url = server.url("/bench.tgz");
    item.package_sha256 = digest;
    const fs::path profile = box / "profile";

    const double mib = static_cast<double>(package->size()) / (1024.0 * 1024.0);
    int n = 0;
    auto fresh = [&] { return box / ("out" + std::to_string(n++)); };
    auto done_with = [&](const fs::path& out) {
        if (bench::count_files(out) != static_cast<std::size_t>(files)) bench::die("a run left other than every file");
        (void)remove_tree(out);
    };

    auto ours = [&] {
        const fs::path out = fresh();
        bench::Timer t;
        auto installed = library::install(item, out / "bench", library::Consent::unchecked(), profile);
        const double rate = mib / t.seconds();
        if (!installed) bench::die("install failed");
        done_with(out / "bench");
        (void)remove_tree(out);
        return rate;
    };
    auto by_hand = [&] {
        const fs::path out = fresh();
        const fs::path got = box / "got.tgz";
        bench::Timer t;
        const std::string line = "mkdir -p '" + out.string() + "' && curl -s -f -o '" + got.string() + "' '" +
                                 *item.package_url + "' && echo '" + digest + "  " + got.string() +
                                 "' | sha256sum -c --quiet - && tar -xzf '" + got.string() + "' -C '" +
                                 out.string() + "'";
        if (!bench::run_program({"sh", "-c", line})) bench::die("curl, sha256sum and tar -xzf failed");
        const double rate = mib / t.seconds();
        fs::remove(got);
        done_with(out);
        return rate;
    };

    const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, ours, by_hand);
    std::printf("a package of %d files, %.1f MiB, from a loopback server, %d interleaved runs a side (higher is better)\n",
                files, mib, bench::runs(argc, argv));
    bench::report("install", "MiB/s", pair, "curl+sha256sum+tar -xzf");
    (void)remove_tree(box);
    return 0;
}

}  // namespace tarnwick_bench_frames_install

TARNWICK_BENCH_MAIN(frames_install)
