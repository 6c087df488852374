#pragma once
// Whether anything on this computer answers on a few local TCP ports (a
// frame that lists local ports is shown with the answer). Each port's
// answer is cached for 30 s in the daemon's `answering` map.
//
// `answering` returns at once: the connection attempts (200 ms each at
// most, 127.0.0.1 only, nothing written) run as one task on the blocking
// pool and `done` is called from there. The cache is locked only inside
// each look-up and store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "util/expiring.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::chrono::milliseconds k_port_wait{200};

// True when one of the ports answers; an empty list is false at once.
void answering(Daemon& d, std::vector<std::uint16_t> ports, std::function<void(bool)> done);
// The blocking core: ports in order, the cache first, stopping at the first
// that answers; every outcome is cached.
bool probe_ports(Expiring<std::uint16_t, bool>& cache, const std::vector<std::uint16_t>& ports);
// One attempt to connect to 127.0.0.1:port within the wait.
bool connects(std::uint16_t port, std::chrono::milliseconds wait = k_port_wait);

}  // namespace tarnwick::daemon
