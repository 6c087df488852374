#pragma once
// What the arbiter's tests share: an environment from a map, a console
// that keeps its lines, and a clock and sleeper the test moves by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frames/arbiter.hpp"

namespace tarnwick::arbiter::testing {

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
    auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
    return [shared](const char* name) -> std::optional<std::string> {
        const auto it = shared->find(name);
        if (it == shared->end()) return std::nullopt;
        return it->second;
    };
}

#ifdef TARNWICK_DENO
// Settings for the build's own Deno and arbiter script, with a home and a
// Deno cache of the test's own under `temp`; the caller adds its console,
// clock and host.
inline Settings real_deno(const std::filesystem::path& temp, std::map<std::string, std::string> extra = {}) {
    extra.emplace("TARNWICK1_DENO", TARNWICK_DENO);
    extra.emplace("TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT);
    std::filesystem::create_directories(temp / "home");
    Settings s;
    s.env = env_of(std::move(extra));
    s.environment = {{"PATH", "/usr/bin:/bin"},
                     {"HOME", (temp / "home").string()},
                     {"DENO_DIR", (temp / "deno-dir").string()}};
    return s;
}
#endif

// An environment the test may change while the code reads it.
class EnvMap {
public:
    explicit EnvMap(std::map<std::string, std::string> vars = {}) : vars_(std::move(vars)) {}
    void set(const std::string& name, const std::string& value) {
        std::lock_guard lock(mutex_);
        vars_[name] = value;
    }
    EnvLookup lookup() {
        return [this](const char* name) -> std::optional<std::string> {
            std::lock_guard lock(mutex_);
            const auto it = vars_.find(name);
            if (it == vars_.end()) return std::nullopt;
            return it->second;
        };
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> vars_;
};

// Keeps every console line; a test waits for the one it expects.
class Lines {
public:
    Console console() {
        return Console{[this](std::string_view l) { add(errors_, l); }, [this](std::string_view l) { add(logs_, l); }};
    }
    std::vector<std::string> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<std::string> logs() const {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    // Waits until so many lines of each kind have come; false when they
    // have not within a minute, which only a fault explains.
    bool wait(std::size_t errors, std::size_t logs) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1),
                                 [&] { return errors_.size() >= errors && logs_.size() >= logs; });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        errors_.clear();
        logs_.clear();
    }
    // Waits until an error line holds `text`; false when none has within
    // a minute.
    bool wait_error(std::string_view text) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
            for (const auto& e : errors_)
                if (e.find(text) != std::string::npos) return true;
            return false;
        });
    }

private:
    void add(std::vector<std::string>& to, std::string_view line) {
        std::lock_guard lock(mutex_);
        to.emplace_back(line);
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> errors_;
    std::vector<std::string> logs_;
};

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "\n  " + line;
    return out;
}

// Notes the frame log lines the reader keeps.
class KeptLogs : public Host {
public:
    void keep_log(std::string_view frame, std::string_view line) override {
        std::lock_guard lock(mutex);
        logs.emplace_back(std::string(frame) + " " + std::string(line));
    }
    std::vector<std::string> kept() {
        std::lock_guard lock(mutex);
        return logs;
    }
    std::mutex mutex;
    std::vector<std::string> logs;
};

// A clock that stands still and a sleeper that moves it and notes each
// wait, so the restart waits are checked to the millisecond without time
// passing.
class HandClock {
public:
    Timing timing() {
        return Timing{[this] {
                          std::lock_guard lock(mutex_);
                          return now_;
                      },
                      [this](std::chrono::milliseconds ms) {
                          std::lock_guard lock(mutex_);
                          slept_.push_back(ms.count());
                          now_ += ms;
                      }};
    }
    void advance(std::chrono::steady_clock::duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    std::vector<long> slept() const {
        std::lock_guard lock(mutex_);
        return slept_;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
    std::vector<long> slept_;
};

}  // namespace tarnwick::arbiter::testing
