#pragma once
// The daemon's side of the resource meter: taking a sample (its own CPU
// and memory, the frame runtime's, the door's bytes, the people at the
// door), answering a usage ask with the samples newer than a time, and the
// five-second loop that samples while somebody looks.
//
// Any thread. `sample` reads at most two small /proc files and holds the
// meter's mutex only while it computes rates and changes the ring.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "util/json.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::chrono::seconds k_asked_for{60};

void sample(Daemon& d);
// {"cores", "every", "memory", "samples"}: the kept samples whose `at` is
// after `since`, oldest first; a fresh sample is taken first when no ask
// came within the last 60 seconds.
ordered_json usage(Daemon& d, std::uint64_t since);
// People at the door now: yours, members, others.
std::array<std::uint32_t, 3> people_now(Daemon& d);
// The owner's counts of what this daemon holds and publishes: {arbiter,
// data_bytes, open, opening, owner_sessions, records, spaces, uptime_secs}.
// Blocking: walks the profile folder.
json stats(Daemon& d);
// One tick of the loop: samples while a listener is there or an ask is
// recent; otherwise forgets the last reading, so rates restart after a pause.
void meter_tick(Daemon& d);
// Runs `meter_tick` at once and then every 5 s while the daemon lives.
// From a thread of the runtime.
void start_meter_loop(const std::shared_ptr<Daemon>& d);

}  // namespace tarnwick::daemon
