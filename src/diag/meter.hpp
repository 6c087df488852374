#pragma once
// Process-wide byte counters of the door, only ever added to (atomically,
// from any thread) and read by the resource meter and the usage view.

#include <atomic>
#include <cstdint>

namespace tarnwick::meter {

inline std::atomic<std::uint64_t> DOOR_IN{0};   // bytes the door received
inline std::atomic<std::uint64_t> DOOR_OUT{0};  // bytes the door wrote

}  // namespace tarnwick::meter
