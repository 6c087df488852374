#pragma once
// A process's resident memory as /proc/<pid>/status says it (VmRSS, KiB),
// and its peak over a stretch of time sampled on a thread of its own.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace tarnwick::testing {

// 0 when the process is gone.
inline std::uint64_t rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

class RssPeak {
public:
    explicit RssPeak(pid_t pid) : thread_([this, pid] {
        while (!done_) {
            const std::uint64_t now = rss_kib(pid);
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }) {}
    ~RssPeak() { stop(); }
    std::uint64_t stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::thread thread_;
};

}  // namespace tarnwick::testing
