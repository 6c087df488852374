#pragma once
// The sync loop: one tick every 30 s (first 30 s after the start) that
// holds lines to the person's own doors, forgets which spaces were level
// when the computer slept between ticks, runs one sync pass and retries the
// pushes still owed; beside it the door rows announced again on the same
// beat.
//
// The tick and its steps block (exchanges, walks, stores): they run on the
// blocking pool, one tick of a daemon at a time. `hold_own_doors` starts its
// connection attempts as detached jobs and returns without them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "substrate/capability.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::chrono::seconds k_tick_first{30};
inline constexpr std::chrono::seconds k_tick_period{30};
// A wall-clock gap this long between two ticks means the computer slept
// (or the process stood still): the level notes no longer hold.
inline constexpr std::uint64_t k_wake_gap_secs = 91;

// Whether a tick at `now` after the tick that stored `prev` (Unix seconds,
// 0 for none) finds a wake: there was one, and `now` is at least 91 s on. A
// clock that went back gives no gap.
bool woke_between(std::uint64_t prev, std::uint64_t now);

// The steps of one tick, so that tests can watch their order.
struct TickSteps {
    std::function<void(Daemon&)> hold_own_doors;
    std::function<void(Daemon&)> sync_pass;
    std::function<void(Daemon&)> push_owed;
};
TickSteps tick_steps();

// One tick: holds the own doors, swaps the wall clock's second into the
// last-tick mark and forgets the level notes on a wake, runs the pass and
// the owed pushes, and stores the second again at the end.
void sync_tick(Daemon& d, const TickSteps& steps);
void sync_tick(Daemon& d);

// Runs a job on the blocking pool one at a time: a beat while one runs
// asks for one more run right after it (a body that overran runs again at
// once), never two side by side and never a burst. Any thread; make it
// with `std::make_shared` (a running job holds it).
class OneAtATime : public std::enable_shared_from_this<OneAtATime> {
public:
    using Start = std::function<void(std::function<void()>)>;
    explicit OneAtATime(Start start) : start_(std::move(start)) {}
    void beat(std::function<void()> job);

private:
    void run(std::function<void()> job);
    Start start_;
    std::mutex mutex_;
    bool running_ = false;
    bool again_ = false;
};

// One attempt to hold a line to a device: its ways, the home's address and
// key. The peer transport's `hold_any` by default.
using HoldLine = std::function<bool(std::vector<std::string> ways, std::string address, hail::CapabilityKey key)>;
// Where the attempts run: the runtime's blocking pool by default.
using StartJob = std::function<void(std::function<void()>)>;

// Keeps lines to the person's other devices that serve the home: marks the
// home warm for good, prunes `door_reach` to those devices (no notice), and
// starts one detached attempt per device in device-id order, each noting
// whether it answered. Nothing without a home or its capability key.
void hold_own_doors(Daemon& d);
void hold_own_doors(Daemon& d, const HoldLine& hold, const StartJob& start);

// The door rows of every served space that already holds this device's
// row, announced again; a failure is said as "<address>: door row: <error>".
void announce_doors(Daemon& d);

}  // namespace tarnwick::daemon
