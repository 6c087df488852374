#pragma once
// bench/sync's latency workload: a person's edit seen on the other
// computer. On A, one new 1 KiB file of random bytes at a time is written
// into the space's folder and flushed, with nothing asked of either
// program (A's watch of its folders notices it; the sync tick stays at its
// 30 s); the clock starts after the flush and stops when B's copy holds
// the same bytes, looked at every 50 ms as the harness looks at
// Syncthing's B. A seeded random pause of 1 to 3 s comes before each
// change, as the harness pauses. Each round is one run of ours on fresh
// programs, then `syncthing-pair latency --runs 1 --changes N` (Syncthing's
// own watcher at its default delay), whose line gives the median, least
// and most seconds of its run. The figure compared is the median of the
// rounds' medians on each side; beside it, whether our slowest change of
// every round is below Syncthing's slowest of all.
//
// Memory: each program's resident memory before a round, its peak during
// the round (VmHWM, reset at its start) and after it, once back within
// 20 MiB of before and two looks at what to give back (a minute at most).
// Load: the CPU seconds the rest of the machine used during our round
// (from /proc/stat, less both programs and this bench), and the load
// average before Syncthing's.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "daemon/memory.hpp"
#include "sync_pair.hpp"
#include "util/json.hpp"

namespace tarnwick::bench::latency {

namespace fs = std::filesystem;

struct Plan {
    int rounds = 5;
    int changes = 20;
    double pause_min = 1.0, pause_max = 3.0;  // seconds before each change
    std::string harness;                      // empty: Syncthing is not run
    fs::path work;
};

// One round's seconds per change, and what the programs did meanwhile.
struct Round {
    std::vector<double> seconds;
    double before_a = 0, before_b = 0, peak_a = 0, peak_b = 0, after_a = 0, after_b = 0;
    double other_cpu = 0, wall = 0;
};

// Busy CPU seconds of the whole machine so far (every state but idle and iowait).
inline double machine_busy_seconds() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    double busy = 0;
    for (int i = 0; i < 8; ++i) {
        double ticks = 0;
        in >> ticks;
        if (i != 3 && i != 4) busy += ticks;
    }
    return busy / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

inline std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t x = rng();
        std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, n - i));
    }
    return out;
}

// Writes the file whole and flushes it, as a person's editor would save it.
inline void write_flushed(const fs::path& file, const std::string& bytes) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0 ||
        ::fsync(::fileno(f)) != 0)
        die("writing " + file.string());
    std::fclose(f);
}

inline bool holds(const fs::path& file, const std::string& bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return got == bytes;
}

// Our round: `changes` new files written in A's folder, each timed until B holds it.
inline Round ours(SyncPair& pair, const Plan& plan, int round, std::mt19937_64& rng) {
    Round r;
    const auto [pid_a, pid_b] = pair.pids();
    r.before_a = status_mib(pid_a, "VmRSS");
    r.before_b = status_mib(pid_b, "VmRSS");
    reset_peak(pid_a);
    reset_peak(pid_b);
    const auto cpu = pair.cpu();
    const double self = cpu_seconds(::getpid());
    const double busy = machine_busy_seconds();
    Timer wall;
    std::uniform_real_distribution<double> pause(plan.pause_min, plan.pause_max);
    for (int k = 0; k < plan.changes; ++k) {
        std::this_thread::sleep_for(std::chrono::duration<double>(pause(rng)));
        char name[48];
        std::snprintf(name, sizeof name, "change-r%02d-%04d.txt", round, k);
        const std::string bytes = random_bytes(rng, 1024);
        write_flushed(pair.shared() / name, bytes);
        Timer t;
        while (!holds(pair.copy() / name, bytes)) {
            if (t.seconds() > 300) die(std::string("timed out waiting for ") + name + " at B");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        r.seconds.push_back(t.seconds());
        std::fprintf(stderr, "latency ours round %d change %d: %.3f s\n", round, k, r.seconds.back());
    }
    r.wall = wall.seconds();
    const auto after = pair.cpu();
    r.other_cpu = machine_busy_seconds() - busy - (after.first - cpu.first) - (after.second - cpu.second) -
                  (cpu_seconds(::getpid()) - self);
    r.peak_a = status_mib(pid_a, "VmHWM");
    r.peak_b = status_mib(pid_b, "VmHWM");
    const double settle = 2.0 * static_cast<double>(daemon::k_give_back_every.count());
    Timer since;
    for (;;) {
        r.after_a = status_mib(pid_a, "VmRSS");
        r.after_b = status_mib(pid_b, "VmRSS");
        const bool back = r.after_a <= r.before_a + 20 && r.after_b <= r.before_b + 20;
        if ((back && since.seconds() >= settle) || since.seconds() > 60) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
}

// Syncthing's round: the harness's line of its one run (median, least and most seconds).
inline json theirs(const Plan& plan) {
    const std::string command = "'" + plan.harness + "' latency --runs 1 --changes " + std::to_string(plan.changes) +
                                " --quiet --work '" + plan.work.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) die("cannot run the harness: " + command);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    if (::pclose(pipe) != 0) die("the harness failed: " + command);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("run") && j.contains("seconds_median")) return j;
    }
    die("the harness printed no run: " + out);
}

inline void run(SyncPair& pair, const Plan& plan) {
    std::mt19937_64 rng(99);
    std::vector<Round> rounds;
    std::vector<double> their_median, their_min, their_max;
    for (int r = 0; r < plan.rounds; ++r) {
        // Fresh programs each round, as the other workloads start theirs.
        pair.restart();
        rounds.push_back(ours(pair, plan, r + 1, rng));
        const Spread s = spread_of(rounds.back().seconds);
        std::printf("latency round %d: ours median %s s (%s-%s) over %d changes, other_cpu_s %s in %s s", r + 1,
                    shown(s.median).c_str(), shown(s.min).c_str(), shown(s.max).c_str(), plan.changes,
                    shown(rounds.back().other_cpu).c_str(), shown(rounds.back().wall).c_str());
        if (plan.harness.empty()) {
            std::printf("\n");
            continue;
        }
        const std::string load = load_average();
        const json j = theirs(plan);
        their_median.push_back(j.value("seconds_median", 0.0));
        their_min.push_back(j.value("seconds_min", 0.0));
        their_max.push_back(j.value("seconds_max", 0.0));
        std::printf("; Syncthing median %s s (%s-%s), load average %s before it\n",
                    shown(their_median.back()).c_str(), shown(their_min.back()).c_str(),
                    shown(their_max.back()).c_str(), load.c_str());
    }

    std::vector<double> medians, every;
    double slowest = 0;
    for (const Round& r : rounds) {
        const Spread s = spread_of(r.seconds);
        medians.push_back(s.median);
        slowest = std::max(slowest, s.max);
        every.insert(every.end(), r.seconds.begin(), r.seconds.end());
    }
    const Spread ours_m = spread_of(medians);
    const Spread all = spread_of(every);
    std::printf("a new 1 KiB file, written on A until B holds it (s per change, lower is better)\n");
    std::printf("  ours: median of the rounds' medians %s s (%s-%s); over all %zu changes median %s, least %s, "
                "most %s\n",
                shown(ours_m.median).c_str(), shown(ours_m.min).c_str(), shown(ours_m.max).c_str(), every.size(),
                shown(all.median).c_str(), shown(all.min).c_str(), shown(all.max).c_str());
    if (!their_median.empty()) {
        const Spread theirs_m = spread_of(their_median);
        const double their_slowest = spread_of(their_max).max;
        std::printf("  Syncthing: median of the rounds' medians %s s (%s-%s); least %s, most %s\n",
                    shown(theirs_m.median).c_str(), shown(theirs_m.min).c_str(), shown(theirs_m.max).c_str(),
                    shown(spread_of(their_min).min).c_str(), shown(their_slowest).c_str());
        std::printf("  ratio of the medians: ours %sx Syncthing's (goal: at most 0.3x); our slowest change %s s is "
                    "%s Syncthing's slowest %s s\n",
                    shown(ours_m.median / theirs_m.median).c_str(), shown(slowest).c_str(),
                    slowest < their_slowest ? "below" : "NOT below", shown(their_slowest).c_str());
    } else {
        std::printf("  Syncthing not run\n");
    }
    const auto median = [&](double Round::*field) {
        std::vector<double> v;
        for (const Round& r : rounds) v.push_back(r.*field);
        return shown(spread_of(v).median);
    };
    std::printf("  ours, resident memory (MiB, medians over the rounds): A before %s, peak %s, after %s; B before %s, "
                "peak %s, after %s\n",
                median(&Round::before_a).c_str(), median(&Round::peak_a).c_str(), median(&Round::after_a).c_str(),
                median(&Round::before_b).c_str(), median(&Round::peak_b).c_str(), median(&Round::after_b).c_str());
}

}  // namespace tarnwick::bench::latency
