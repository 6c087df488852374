// Files fetched by the file step from the door of a real `tarnwick`
// (staging, hashing, placement and bookkeeping included), against the same
// bytes fetched with bare requests on the transport in the same run:
// 1 GiB as one file in 4 MiB parts (goal at least 0.8x), and 10,000 files
// of 4 KiB in nested folders against as many bare whole-file requests one
// after another (goal at least 0.5x). --tiny: 12 MiB and 200 files.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_util.hpp"
#include "program_door.hpp"
#include "daemon/sync/sync.hpp"
#include "door/cert.hpp"
#include "model/space_folders.hpp"
#include "peer/files.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "running.hpp"
#include "store/walk.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"
#include "util/env.hpp"
#include "vault/vault.hpp"

namespace tarnwick_bench_files {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Times the file step and bare requests in turn over the same served files. Each file is written
// into the home once and leaves a row of path, hash and size, and those rows drive everything
// after: they fill the store that a file step works from, and they name the paths that the bare
// side requests. One sign-in, made before any timing, serves both sides. Each timed step gets an
// emptied copy folder, and its result counts only once the saved state lists as many files as were
// asked for.
struct Served {
    std::string path;
    std::string hash;
    std::uint64_t size = 0;
};

// Writes a file of `size` bytes into the home and gives its row.
Served serve(const bench::Home& home, const std::string& path, std::uint64_t size, std::uint64_t seed) {
    const fs::path at = home.folder / path;
    fs::create_directories(at.parent_path());
    std::ofstream out(at, std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 20, '\0');
    for (std::uint64_t done = 0; done < size;) {
        // The last write may be short: a 4096-byte file takes one write of 4096, and 12 MiB takes
        // twelve full chunks.
        const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), size - done);
        // The position counts from the start of the file, so the pattern runs on across chunks.
        // The multiplier is odd, so among 128 neighbouring bytes a seed one higher carries past
        // the shift exactly once: 32 bytes of a 4 KiB file change. The seeds of the small files
        // therefore give each its own content and hash.
        for (std::uint64_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(((done + i) * 2654435761u + seed) >> 7);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    // Flushes what the stream still buffers; hashing before this could read a shorter file than
    // the row claims.
    out.close();
    auto h = store::sync::hash_file(at);
    if (!h) bench::die("hash: " + h.error().message);
    return {path, h->hex, size};
}

// A fresh copy whose file rows name the served files.
std::shared_ptr<daemon::RowStore> copy_of(const fs::path& folder, const std::vector<Served>& files) {
    // Drops the previous run's files and saved state, so that every run has all files to place.
    fs::remove_all(folder);
    fs::create_directories(folder / "_meta" / "tables");
    auto opened = store::Store::open(folder / "_meta" / "tables" / "_files.table.jsonl", "bench-copy");
    if (!opened) bench::die("store: " + opened.error().text());
    auto out = std::make_shared<daemon::RowStore>(std::move(*opened));
    // Held across all the puts and let go on return, before the file step receives the store.
    auto held = out->lock();
    for (const auto& f : files)
        if (!held->put("owner:did:dht:bench", f.path, store::sync::FileOp{f.hash, f.size, false, false}.to_text()))
            bench::die("row");
    return out;
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const std::uint64_t big = tiny ? 12ull << 20 : 1ull << 30;
    const int count = tiny ? 200 : 10'000;
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-files-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path profile = bench::profile_of(root);
    const std::string vault_key(64, '3');
    // Set before this function starts its threads, as setenv must not race with readers of the
    // environment.
    setenv("TARNWICK1_VAULT_KEY", vault_key.c_str(), 1);
    const bench::Home home = bench::made_home(root, vault_key);
    const std::vector<Served> large{serve(home, "bench/big.bin", big, 1)};
    std::vector<Served> small;
    // 50 and 7 share no factor, so the files spread over 350 leaf folders, 28 or 29 in each for
    // 10,000 files. File 123 lands in d23/e4.
    for (int i = 0; i < count; ++i)
        small.push_back(serve(home, "bench/small/d" + std::to_string(i % 50) + "/e" + std::to_string(i % 7) + "/f" +
                                        std::to_string(i) + ".bin",
                              4096, static_cast<std::uint64_t>(i)));

    auto daemon = bench::start(root, vault_key);
    boost::asio::io_context io;
    // Without this guard the runners' io.run() would return at once, as nothing is queued yet.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
    peer::run_on(io);
    const std::string way = bench::way_to(profile, home);
    auto hello = peer::hello_with(way, home.address, peer::Signer{home.person, std::nullopt, *home.person_key},
                                  {*home.cap});
    if (!hello) bench::die("sign-in: " + hello.error().message());
    const std::string token = hello->first.token;
    // Holds the same way, address, cap and token that step passes to door_at, so both sides ask as
    // the same signed-in person.
    const peer::Door at{way, home.address, *home.cap, token};

    const auto step = [&](const std::vector<Served>& files) {
        const fs::path folder = root / "copy";
        daemon::files::StepIn in;
        in.folder = folder;
        in.filing_turn = std::make_shared<AsyncMutex>();
        in.files = copy_of(folder, files);
        in.person = home.person;
        in.label = "bench";
        // The largest 64-bit value, made anew for each step, so that 1 GiB comes nowhere near
        // using it up.
        in.allowance = std::make_shared<std::atomic<std::uint64_t>>(std::numeric_limits<std::uint64_t>::max());
        in.fetched = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto door = daemon::files::door_at(way, home.address, *home.cap, token);
        // Starts only after the store is filled and the door made; the state check below is
        // outside the timing too.
        bench::Timer t;
        auto done = daemon::files::file_step(*door, in);
        const double s = t.seconds();
        if (!done) bench::die("file step: " + done.error().message);
        const auto state = store::sync::State::load(folder);
        // Guards the rate: a step that succeeded but left files out would otherwise look fast.
        if (state.applied.size() != files.size()) bench::die("the file step placed not every file");
        return s;
    };

    const double mib = static_cast<double>(big) / (1 << 20);
    // Both sides return rates, not times: 1024 MiB in 4 seconds gives 256 MiB/s, so a higher ratio
    // favours the file step.
    const auto large_times = bench::interleave(
        bench::runs(argc, argv), !tiny, [&] { return mib / step(large); },
        [&] {
            const fs::path staging = root / "bare.part";
            // Untimed, and needed so that no run finds the finished file of the one before.
            fs::remove(staging);
            bench::Timer t;
            auto got = peer::get_parts(at, large[0].path, big, staging);
            const double s = t.seconds();
            if (!got || !*got) bench::die("bare parts did not complete");
            return mib / s;
        });
    bench::report(tiny ? "one file of 12 MiB in parts" : "one file of 1 GiB in parts", "MiB/s", large_times,
                  "bare 4 MiB part requests");
    std::printf("goal: at least 0.8x\n");

    const auto small_times = bench::interleave(
        bench::runs(argc, argv), !tiny, [&] { return count / step(small); },
        [&] {
            bench::Timer t;
            // Each answer is dropped after its check, so this side writes nothing to disk here.
            for (const auto& f : small) {
                auto got = peer::get_file(at, f.path);
                if (!got || !*got) bench::die("a bare request failed");
            }
            return count / t.seconds();
        });
    bench::report(tiny ? "200 files of 4 KiB" : "10,000 files of 4 KiB", "files/s", small_times,
                  "bare whole-file requests");
    std::printf("goal: at least 0.5x\n");

    peer::stop();
    work.reset();
    // Makes io.run() return even if handlers are still waiting, so the joins below can finish. The
    // threads must be joined before they and io are destroyed.
    io.stop();
    for (auto& r : runners) r.join();
    bench::stop(*daemon);
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_files

TARNWICK_BENCH_MAIN(files)
