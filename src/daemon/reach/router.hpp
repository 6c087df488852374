#pragma once
// The router loop: while the door runs, the home router is asked to
// forward the door's UDP port (at once, every 20 minutes and whenever the
// instance's `again` is given), a granted mapping becomes the door's public
// direct way, and the shutdown removes the mapping held.
//
// `RouterLoop::pass` is the pure judge of one pass; the loop itself is a
// task of the runtime that holds the daemon weakly and the instance
// strongly, and never holds the reach record across a wait. `remove_held`
// blocks its caller for at most a second.
//
// Adding and withdrawing a direct way goes through the network watch's
// `set_direct` (network.hpp), on the blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/reach/reach.hpp"
#include "net/portmap.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;
class Instance;
class Runtime;

inline constexpr std::string_view k_no_router = "no router answered (UPnP, PCP, NAT-PMP)";
inline constexpr int k_router_minutes = 20;

// `TARNWICK1_PORTMAP` as `portmap::enabled` reads it; text that is not
// UTF-8 counts as unset.
bool portmap_enabled();
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool in_private_range(std::string_view ip);
// The way a visitor reaches the door through the mapping: the mapped
// address (else the IP of `seen`) with the mapped port; none without a
// mapping, an address, or with a private, loopback or link-local IPv4.
std::optional<std::string> public_way(const std::optional<net::portmap::Mapped>& mapped,
                                      const std::optional<std::string>& seen);

// One thing a pass says or does, in the order it comes.
struct RouterStep {
    enum class Kind { out, err, direct_off, direct_on };
    Kind kind;
    std::string text;  // the line, or the way
    bool operator==(const RouterStep&) const = default;
};

// The loop's memory between passes: the way last said and whether the
// reason for having none was told.
class RouterLoop {
public:
    // Writes the pass's outcome into `reach` and gives the lines to print
    // and the direct ways to withdraw and add, in order.
    std::vector<RouterStep> pass(std::optional<net::portmap::Mapped> mapped, const std::optional<std::string>& seen,
                                 std::uint16_t port, std::string_view profile, Reach& reach);

private:
    std::optional<std::string> said_;
    bool told_ = false;
};

// Starts the loop for the running door and records it among the
// instance's tasks. Called by the door's bring-up on a thread of `runtime`.
void ask_the_router(Daemon& d, Runtime& runtime, const std::shared_ptr<Instance>& instance);
// Takes the held mapping out of the reach record and asks the router to
// remove it, waiting at most a second; the answer is not used.
void remove_held(Daemon& d);

}  // namespace tarnwick::daemon
