#pragma once
// The resource meter's parts that need no daemon: the process-wide door
// byte counters, one sample and its JSON form, the meter's ring of the
// last hour of samples with its broadcast of new ones, and the readers of
// the kernel's process and memory tables.
//
// The counters are added to atomically from any thread. The readers block
// on one small /proc file each. `Meter` has one std::mutex over the ring and
// the last reading, never held across a wait; its broadcast never waits.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/broadcast.hpp"
#include "util/json.hpp"

namespace tarnwick::meter {

inline std::atomic<std::uint64_t> DOOR_IN{0};   // bytes the door received
inline std::atomic<std::uint64_t> DOOR_OUT{0};  // bytes the door wrote

inline constexpr std::size_t k_kept = 720;  // one hour at five seconds
inline constexpr std::size_t k_lines = 8;   // capacity of the broadcast of samples
inline constexpr std::uint64_t k_every = 5;

struct Sample {
    std::uint64_t at = 0;  // wall-clock seconds
    std::optional<float> cpu;
    std::uint64_t mem = 0;
    std::optional<float> frames_cpu;
    std::optional<std::uint64_t> frames_mem;
    std::optional<std::uint64_t> door_in;
    std::optional<std::uint64_t> door_out;
    std::optional<ordered_json> relay;  // the relay budget, its members in their order
    std::array<std::uint32_t, 3> people{};  // yours, members, others
    std::uint64_t frames = 0;

    // All ten keys in their order; absent values are null.
    ordered_json to_json() const;
};

// What the meter remembers of its last reading, to make rates of.
struct Reading {
    std::chrono::steady_clock::time_point at;
    std::map<int, double> cpu_secs;  // process id -> CPU seconds
    std::uint64_t door_in = 0;
    std::uint64_t door_out = 0;
};

struct Meter {
    std::mutex mutex;
    std::deque<Sample> ring;  // oldest first
    std::optional<std::chrono::steady_clock::time_point> last_ask;
    std::optional<Reading> last;
    Broadcast<std::string> lines{k_lines};
};

// A process's CPU seconds (user + kernel) and resident bytes.
struct ProcStat {
    double cpu_secs = 0;
    std::uint64_t rss = 0;
};
// The text of /proc/<pid>/stat read with the system's tick rate and page
// size (the fuzz target's entry).
std::optional<ProcStat> parse_proc_stat(std::string_view text, double ticks_per_sec, std::uint64_t page_size);
std::optional<ProcStat> proc_stat(int pid);

}  // namespace tarnwick::meter

namespace tarnwick::status {

struct Memory {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
};
// "MemTotal:" and "MemAvailable:" of /proc/meminfo in bytes.
Memory parse_meminfo(std::string_view text);
Memory memory();

}  // namespace tarnwick::status
