#pragma once
// Shared bits of the benchmark programs: a monotonic timer, the --tiny switch
// and one line per figure with its ratio to the baseline.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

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

}  // namespace tarnwick::bench
