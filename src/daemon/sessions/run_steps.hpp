#pragma once
// Steps that running a folder and taking a session over share. Internal to
// frame sessions. Blocking like their callers.

#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
struct FrameRun;
}  // namespace tarnwick::door

namespace tarnwick::daemon {

class Daemon;

namespace run_steps {

// Puts the run into the live space's session list.
void keep_run(const std::shared_ptr<door::LiveSpace>& live, const std::shared_ptr<door::FrameRun>& run);
// Takes back a run this call started and could not store: out of the list
// and, when no other run of that id is left, out of the arbiter.
void withdraw_run(Daemon& d, const std::shared_ptr<door::LiveSpace>& live, const std::shared_ptr<door::FrameRun>& run);
// Brings the space's sessions in line with its rows.
Result<void> line_up(Daemon& d, std::string_view address);
// Turns the space's rows into what the door serves; never fails.
void apply_rows(Daemon& d, std::string_view address);
// The wall clock in Unix milliseconds.
std::uint64_t wall_ms(Daemon& d);

}  // namespace run_steps
}  // namespace tarnwick::daemon
