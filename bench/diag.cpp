// The diagnostics' two hot paths. `trace::hail` from four threads against
// the same number of appends to a bare deque under one mutex, bounded
// alike (goal: at most 1.5x the time); and a usage ask over 720 kept
// samples, written as the owner API writes it, against serialising those
// 720 samples alone (goal: at most 1.3x).
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/usage.hpp"
#include "diag/meter.hpp"
#include "diag/trace.hpp"
#include "util/json.hpp"

namespace tarnwick_bench_diag {

using namespace tarnwick;
namespace fs = std::filesystem;

constexpr int k_threads = 4;
constexpr std::string_view k_way = "wt://192.0.2.7:4433/ybndrfg8ejkmcpqxot1uwisza345h769#hash";

// Microseconds for `per_thread` calls of `one` on each of four threads.
template <class One>
double on_threads(int count, int per_thread, One one) {
    bench::Timer t;
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop changes it while earlier threads are still
    // running.
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < per_thread; ++n) one(i, n);
        });
    for (auto& thread : threads) thread.join();
    return t.seconds() * 1e6 / (double(per_thread) * count);
}

struct Bare {
    std::string id, url, address, reason;
    std::uint64_t ms = 0;
};

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const int per_thread = tiny ? 1000 : 50'000;

    // Both outlive the single runs, so once the deque has filled, later runs pay for a pop with
    // each push.
    std::mutex bare_mutex;
    std::deque<Bare> bare;
    const std::string id = trace::id();
    const auto hails_on = [&](int threads) {
        return bench::interleave(
            runs, !tiny,
            [&] {
                return on_threads(threads, per_thread,
                                  [&](int, int n) { trace::hail(id, k_way, "addr", "ready", std::uint64_t(n), "answered"); });
            },
            [&] {
                return on_threads(threads, per_thread, [&](int, int n) {
                    // Built before the lock is taken, so that copying the strings stays outside
                    // the critical section.
                    Bare b{id, std::string(k_way), "addr", "answered", std::uint64_t(n)};
                    std::lock_guard lock(bare_mutex);
                    // Popping before the push keeps the deque at no more than `k_capacity`
                    // entries.
                    if (bare.size() >= trace::k_capacity) bare.pop_front();
                    bare.push_back(std::move(b));
                });
            });
    };
    const auto hails = hails_on(k_threads);
    // Holds only while the runs above make at least `k_capacity` hails; a larger capacity or fewer
    // calls would end the bench here.
    if (trace::records().size() != trace::k_capacity) bench::die("the ring is not full");
    bench::report("trace::hail, 4 threads", "us/call", hails, "locked deque");
    bench::report("trace::hail, 1 thread", "us/call", hails_on(1), "locked deque");

    const fs::path box = fs::temp_directory_path() / ("tarnwick-bench-diag-" + std::to_string(::getpid()));
    // setenv can race with getenv in another thread; the hail threads are joined by now and the
    // daemon is not yet made.
    setenv("TARNWICK1_VAULT_KEY", "0606060606060606060606060606060606060606060606060606060606060606", 1);
    setenv("TARNWICK1_RELAYS", "", 1);
    auto d = daemon::Daemon::make(box / "profile", daemon::ListenAddress{}, daemon::Reaches{});
    if (!d) bench::die("daemon: " + d.error().message);
    meter::Meter& m = (*d)->meter();
    {
        std::lock_guard lock(m.mutex);
        // Samples lie `k_every` apart and differ in value, so they don't all serialise to the same
        // text: i = 100 gives door_in 1000, door_out 2000 and cpu 3.5.
        for (std::size_t i = 0; i < meter::k_kept; ++i) {
            meter::Sample s;
            s.at = 1'700'000'000 + i * meter::k_every;
            s.cpu = 1.5f + float(i % 7);
            s.mem = 40'000'000 + i;
            s.door_in = i * 10;
            s.door_out = i * 20;
            s.people = {1, 2, 3};
            m.ring.push_back(s);
        }
    }
    (void)daemon::usage(**d, 0);  // the ask's own sample, once; later asks within a minute take none
    // Both sides add their output sizes here, and the check after the runs reads the sum, so the
    // serialising has a used result.
    std::size_t written = 0;
    const int asks = tiny ? 3 : 200;
    const auto usage = bench::interleave(
        runs, !tiny,
        [&] {
            bench::Timer t;
            for (int i = 0; i < asks; ++i) written += to_compact(daemon::usage(**d, 0)).size();
            return t.seconds() * 1e6 / asks;
        },
        [&] {
            std::vector<meter::Sample> copy;
            {
                // Copied before the timer starts, so the baseline holds neither the lock nor the
                // copying.
                std::lock_guard lock(m.mutex);
                copy.assign(m.ring.begin(), m.ring.end());
            }
            bench::Timer t;
            for (int i = 0; i < asks; ++i) {
                ordered_json samples = ordered_json::array();
                for (const auto& s : copy) samples.push_back(s.to_json());
                written += to_compact(samples).size();
            }
            return t.seconds() * 1e6 / asks;
        });
    if (written == 0) bench::die("nothing was written");
    bench::report("usage ask, 720 samples", "us/ask", usage, "720 samples serialised");
    // Lets go of the daemon before its folder is removed; `m` refers into it and must not be used
    // afterwards.
    d->reset();
    std::error_code ec;
    // With an error_code, a failed removal doesn't throw and leaves the result of the bench
    // unchanged.
    fs::remove_all(box, ec);
    return 0;
}

}  // namespace tarnwick_bench_diag

TARNWICK_BENCH_MAIN(diag)
