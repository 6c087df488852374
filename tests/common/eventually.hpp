#pragma once
// Polling a program's state from a test: whether a condition came to hold
// within a patience, asked every so often (the programs' own answers, not
// a clock, decide when a test goes on).

#include <chrono>
#include <functional>
#include <thread>

namespace tarnwick::testing {

inline bool eventually(const std::function<bool()>& ready, std::chrono::seconds patience,
                       std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace tarnwick::testing
