#pragma once
// A program's resident memory as /proc/<pid>/status says it (VmRSS, KiB),
// its peak over a load sampled on a thread of its own, and the check the
// memory tests make of one load: the peak under the idle figure (or the
// load's first figure, if higher) and `daemon::k_sync_memory_bound`, and
// back within 20 MiB of the idle figure within a minute after. Test
// thread, but for the sampler's own.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "daemon/memory.hpp"

namespace tarnwick::testing {

// 0 when the process is gone.
inline std::uint64_t rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

// When the process (or thread) with that number began, in clock ticks since
// the boot (/proc/<pid>/stat's 22nd field); 0 when there is none. It tells a
// process from a later one given the same number once it ended.
inline std::uint64_t started_at(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    for (int i = 3; rest >> field; ++i)
        if (i == 22) return std::stoull(field);
    return 0;
}

// The highest figure seen from its making to `stop`, looked at every 20 ms,
// of the process it was given and then of each it is told to `follow` (a
// program started again in its place). Once a process ended its number may
// be given to another process or thread, whose figure is not taken for its.
class RssPeak {
public:
    explicit RssPeak(pid_t pid) {
        follow(pid);
        thread_ = std::thread([this] {
            while (!done_) {
                const auto [pid, started] = sampled();
                const std::uint64_t now = rss_kib(pid);
                if (started != 0 && started_at(pid) == started && now > peak_) peak_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~RssPeak() { stop(); }
    RssPeak(const RssPeak&) = delete;
    RssPeak& operator=(const RssPeak&) = delete;
    void follow(pid_t pid) {
        const std::uint64_t started = started_at(pid);
        std::lock_guard lock(mutex_);
        pid_ = pid;
        started_ = started;
    }
    std::uint64_t stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::pair<pid_t, std::uint64_t> sampled() {
        std::lock_guard lock(mutex_);
        return {pid_, started_};
    }

    std::mutex mutex_;
    pid_t pid_ = 0;
    std::uint64_t started_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::thread thread_;
};

// Under AddressSanitizer the program's allocator is the sanitizer's, which
// keeps freed memory in quarantine and ignores malloc's settings: its
// figures say nothing of the program's own, so they are shown, not checked
// (the load still runs, and the sanitizer checks it), nor waited for.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool k_rss_is_ours = false;
#else
inline constexpr bool k_rss_is_ours = true;
#endif

inline constexpr std::uint64_t k_bound_kib = daemon::k_sync_memory_bound / 1024;
inline constexpr std::uint64_t k_back_within_kib = 20 * 1024;

// Polls the process's memory until it is back within 20 MiB of `idle`, for
// at most a minute; the last figure. At once under the sanitizer.
inline std::uint64_t falls_back(pid_t pid, std::uint64_t idle) {
    if (!k_rss_is_ours) return rss_kib(pid);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::uint64_t now = rss_kib(pid);
    while (now > idle + k_back_within_kib && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = rss_kib(pid);
    }
    return now;
}

// The figures of one program over one load, in KiB. `from` is the figure
// when the load began: what an earlier load left (within the 20 MiB it may)
// is not this load's, so the peak is taken over the higher of the two,
// while falling back is always to within 20 MiB of the idle figure.
struct Figures {
    std::string what;
    std::uint64_t idle = 0, peak = 0, after = 0, from = 0;
};
inline std::ostream& operator<<(std::ostream& out, const Figures& f) {
    return out << f.what << ": idle " << f.idle << " KiB, from " << f.from << " KiB, peak " << f.peak
               << " KiB, back to " << f.after
               << " KiB (the bound: " << k_bound_kib << " KiB over idle, and back within " << k_back_within_kib
               << " KiB within a minute)";
}

inline void expect_bounded(const Figures& f) {
    std::cerr << f << (k_rss_is_ours ? "\n" : " (not checked under the sanitizer)\n");
    if (!k_rss_is_ours) return;
    EXPECT_LE(f.peak, std::max(f.idle, f.from) + k_bound_kib) << f;
    EXPECT_LE(f.after, f.idle + k_back_within_kib) << f;
}

}  // namespace tarnwick::testing
