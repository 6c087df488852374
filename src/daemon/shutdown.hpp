#pragma once
// Orderly shutdown: the daemon stops new work, lets running exchanges
// finish, closes every door it announced with signed records saying so,
// hands those records to a `signoff` child or pushes them itself, tidies up
// locally, says goodbye, withdraws its door and releases the vault, in that
// order and within bounded waits.
//
// `shutdown` blocks (for at most the sum of its limits, about 12 s): call it
// once, from the program's main thread or the blocking pool, never from a
// thread of the runtime, whose tasks it may wait for. It cannot fail as a
// whole: each step reports its own trouble on standard error.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::daemon {

class Daemon;

struct ShutdownLimits {
    std::chrono::steady_clock::duration exchanges = std::chrono::seconds(3);
    std::chrono::steady_clock::duration pushes = std::chrono::seconds(8);
    std::chrono::steady_clock::duration router = std::chrono::seconds(1);
    std::chrono::steady_clock::duration goodbye = std::chrono::seconds(3);
};

void shutdown(Daemon& d, const ShutdownLimits& limits = {});

// "<profile>: closing <n> door(s)…" and "<profile>: <n> door(s) now closed ✓"
// (no mark while `unpushed` signs are still out), with their colours.
std::string closing_line(std::string_view profile, std::size_t doors);
std::string closed_line(std::string_view profile, std::size_t doors, std::size_t unpushed);

}  // namespace tarnwick::daemon
