#pragma once
// Keeping what this device's records say about reaching it true: the
// network watch (a new LAN or global IPv6 address, a wake from sleep), the
// public direct way offered or withdrawn, the republish of every live
// door's record and this computer's record that both end in, and the
// door certificate kept in the vault and turned over once a week.
//
// `watch_gap` is pure. `republish_all`, `set_direct`, `moved`,
// `network_tick` and `rotate_certificate` block (signing, the relays, the
// rows) and run on the blocking pool; the direct list's write lock is held
// only to change it, the live-door map's lock only to copy its pairs.
// `keep_network` and `turn_certificate_over` start tasks on the runtime
// that hold the daemon weakly and end with the instance's tasks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "substrate/publisher.hpp"

namespace tarnwick::door {
class DoorCert;
}

namespace tarnwick::daemon {

class Daemon;
class Instance;
class Runtime;

// ---- republishing ----

// Called with each live door's DoorSpec before it is signed: whether to sign
// this one; it may change the DoorSpec.
using SpecStep = std::function<bool(hail::DoorSpec&)>;
// The step that changes nothing and signs every DoorSpec.
bool every_spec(hail::DoorSpec&);
// Signs the record of every live door the step lets through, open and
// with this device's door first, pushes it to every relay (its outcome
// dropped), runs the space's published things again, then publishes this
// computer's record; the addresses gone through, whatever their signing
// gave.
std::vector<std::string> republish_all(Daemon& d, const SpecStep& step);
// Puts the way first in the running door's direct list (`on`), or takes
// it out; then republishes, changed or not.
void set_direct(Daemon& d, Instance& instance, std::string_view way, bool on);

// ---- the network watch ----

// The addresses the watch compares: the LAN IPv4 and the global IPv6.
struct Seen {
    std::optional<std::string> lan;
    std::optional<std::string> v6;
    bool operator==(const Seen&) const = default;
};
// Reads them now (`lan_ip`, `global_v6`).
Seen seen_now();

inline constexpr std::chrono::seconds k_watch_tick{1};
// A gap between two ticks this long or longer means the computer slept.
inline constexpr std::uint64_t k_wake_gap_ms = 30'001;

// What the watch keeps between its ticks.
struct Watch {
    Seen seen;
    std::uint64_t noted_ms = 0;  // the wall clock at the last tick, 0 before the epoch
};
// The gap since the noted time (0 when the clock went back), noting `now`.
std::uint64_t watch_gap(Watch& watch, std::uint64_t now_ms);

// One tick after the sleep, with the addresses read now: a wake on the same
// addresses asks the running door to reach again; new addresses move the
// direct list (`moved`) and are kept as seen whatever happened.
void network_tick(Daemon& d, Watch& watch, const Seen& now);
// The "moved" step: with a running door, asks it to reach again and puts
// the new near ways where the old stood; only when the list changed,
// republishes, announces the door rows again and forgets the quiet set.
void moved(Daemon& d, const Seen& was, const Seen& now);
// Starts the watch for the instance: addresses read at once, a tick each
// second, ended with the instance's tasks or the daemon.
void keep_network(Daemon& d, Runtime& runtime, const std::shared_ptr<Instance>& instance);

// ---- the door certificate ----

inline constexpr std::uint64_t k_turnover_age_secs = 604'800;
inline constexpr std::chrono::seconds k_turnover_check{3'600};

// Stores the certificate's kept form in the vault's "door_cert" unless the
// same bytes stand there ("could not keep the door's certificate: <error>").
void keep_certificate(Daemon& d, const door::DoorCert& cert);
// Whether a certificate minted at `minted` is due for turnover at `now`
// (Unix seconds; a clock before the minting reads as age 0).
bool turnover_due(std::uint64_t minted, std::uint64_t now);
// Mints and installs the next certificate on the running door, keeps it,
// republishes every record with the new hash and rewrites this device's
// door row where it stands. "could not mint the next certificate: <error>"
// leaves the old one in force.
void rotate_certificate(Daemon& d);
// One hourly check: turns the certificate over when it is due on the
// daemon's clock.
void check_certificate(Daemon& d, const door::DoorCert& cert);
// Starts the hourly check for the instance's certificate, the first at
// once; it ends with the instance's tasks or the daemon.
void turn_certificate_over(Daemon& d, Runtime& runtime, const std::shared_ptr<Instance>& instance);

}  // namespace tarnwick::daemon
