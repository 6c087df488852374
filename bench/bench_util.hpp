#pragma once
// Shared bits of the benchmark programs: their entry, a monotonic timer, the
// --tiny and --runs switches, and interleaved runs of ours and a baseline.
//
// Every benchmark is compiled into one program, `benches`, in batches
// (thirty-seven programs compiled and linked one by one took a fifth of the
// optimised build): each bench's file wraps its code in a namespace of its
// own, `tarnwick_bench_<name>`, with its entry `int run(int, char**)`, and
// ends with TARNWICK_BENCH_MAIN(name), which enlists it. The program runs
// the bench it is called as: build/release/bench/bench_<name> is a link to it.
//
// A figure is never one pass: after a warm-up of each side, ours and the
// baseline run in turn (ours, baseline, ours, baseline, ...) so that a
// change in the machine's load falls on both, and each side is reported as
// the median of its runs with the spread (min to max), and the ratio of the
// medians.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::bench {

using Main = int (*)(int argc, char** argv);
// Called before main, once per bench; returns true.
bool enlist(const char* name, Main main);

// Ends a run that cannot go on, saying why.
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

inline bool tiny(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--tiny") == 0) return true;
    return false;
}

// Interleaved runs per side: --runs N (at least 5 for figures), 1 when tiny.
inline int runs(int argc, char** argv) {
    if (tiny(argc, argv)) return 1;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) return std::max(1, std::atoi(argv[i + 1]));
    return 5;
}

class Timer {
public:
    Timer() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Spread spread_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

struct Pair {
    Spread ours;
    Spread base;
};

// Runs each side once unmeasured (unless tiny), then `count` times each in
// turn; each call returns its figure.
template <class Ours, class Base>
Pair interleave(int count, bool warm_up, Ours&& ours, Base&& base) {
    if (warm_up) {
        (void)ours();
        (void)base();
    }
    std::vector<double> a, b;
    for (int i = 0; i < count; ++i) {
        a.push_back(ours());
        b.push_back(base());
    }
    return {spread_of(std::move(a)), spread_of(std::move(b))};
}

// A figure with as many decimals as its size needs.
inline std::string shown(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, x >= 100 ? "%.0f" : x >= 1 ? "%.2f" : "%.3f", x);
    return buf;
}

// One line per figure: ours and the baseline as "median (min-max)", and
// ours over the baseline as a ratio of medians. For a rate higher is
// better; for a time lower is.
inline void report(const char* name, const char* unit, const Pair& p, const char* baseline_name) {
    const std::string ours = shown(p.ours.median) + " (" + shown(p.ours.min) + "-" + shown(p.ours.max) + ") " + unit;
    const std::string base = shown(p.base.median) + " (" + shown(p.base.min) + "-" + shown(p.base.max) + ")";
    std::printf("%-34s %-36s %s %-28s ratio %.2fx\n", name, ours.c_str(), baseline_name, base.c_str(),
                p.base.median > 0 ? p.ours.median / p.base.median : 0.0);
}

}  // namespace tarnwick::bench

#define TARNWICK_BENCH_MAIN(name)                        \
    [[maybe_unused]] static const bool tarnwick_bench_enlisted_##name = \
        ::tarnwick::bench::enlist(#name, &tarnwick_bench_##name::run);
