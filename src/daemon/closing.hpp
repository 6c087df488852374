#pragma once
// Closed signs: when this device stops serving a space, or stops at all,
// the records that pointed to its door are signed again with `open` false
// and sent to the record relays: pushed here, in the background or within
// a limit, or handed to a `signoff` child that outlives the daemon.
//
// `push_signs` and `push_behind` return at once: the pushes run on the
// blocking pool (each push uses a thread per relay). `hand_off_signs`
// blocks while it starts the child and writes its input.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "substrate/signed_packet.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;
struct DoorFacts;

// The closed signs of the frames a live space publishes (seat keys, plain,
// no executor), taking its published targets and signed addresses out (the
// door is told). A space that is not live here has none, nor one that
// publishes no frame. The facts give the closed records' hours; none: the
// closed-door text. Blocks (the vault).
Result<std::vector<hail::SignedPacket>> closing_signs(Daemon& d, std::string_view space, const DoorFacts* facts);

// True when a `signoff` child took the list: only with the signs-off-apart
// mark, a list, no restart announced, a relay and publishing allowed.
bool hand_off_signs(Daemon& d, const std::vector<hail::SignedPacket>& signs);

// Pushes every sign at once; `done` gets the number of pushes not ended by
// the limit (those go on unobserved).
void push_signs(Daemon& d, std::vector<hail::SignedPacket> signs, std::chrono::steady_clock::duration limit,
                std::function<void(std::size_t)> done);

// Pushes the signs one after another in the background; nothing waits.
void push_behind(Daemon& d, std::vector<hail::SignedPacket> signs);

}  // namespace tarnwick::daemon
