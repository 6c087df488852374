#pragma once
// Shared bits of the benchmark programs: a monotonic timer, the --tiny switch
// and one line per figure with its ratio to the baseline.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::bench {

inline bool tiny(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--tiny") == 0) return true;
    return false;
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

// Prints "name: value unit (ratio x baseline-name)"; for a rate, higher is better.
inline void report(const char* name, double value, const char* unit, const char* baseline_name, double baseline) {
    std::printf("%-40s %14.1f %-10s %6.2fx %s\n", name, value, unit, baseline > 0 ? value / baseline : 0.0,
                baseline_name);
}

// The runs of one figure: its median and spread.
struct Runs {
    std::vector<double> values;
    double median() const {
        if (values.empty()) return 0;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

// "name: ours median (min-max) unit vs baseline median (min-max): ratio of medians";
// for a rate, higher is better. A baseline with no runs prints ours alone.
inline void report_runs(const char* name, const Runs& ours, const char* unit, const char* baseline_name,
                        const Runs& baseline) {
    std::printf("%-34s ours %10.1f (%.1f-%.1f) %s", name, ours.median(), ours.min(), ours.max(), unit);
    if (baseline.values.empty()) {
        std::printf("  [%s not measured]\n", baseline_name);
        return;
    }
    std::printf("  %s %10.1f (%.1f-%.1f)  ratio %.2fx\n", baseline_name, baseline.median(), baseline.min(),
                baseline.max(), baseline.median() > 0 ? ours.median() / baseline.median() : 0.0);
}

}  // namespace tarnwick::bench
