#pragma once
// The daemon's task runners: `soon` starts one task on the runtime's
// blocking pool and reports its failure as a line on standard error;
// `every` runs a body periodically while the daemon lives, holding it only
// weakly between ticks. Both must be called from a thread of the runtime
// (the only place where a task can be started); outside it `soon` starts
// nothing.
//
// A task of `soon` may block (rows written and flushed, the vault, a lock
// another task holds, a request): it never runs on the io threads, which
// serve every connection and the transport, and which the work it waits
// for may need.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Starts `work` on the blocking pool of the caller's runtime; a failure
// prints "<label>: <error>". False (and nothing started) when the caller is
// not on a runtime thread.
bool soon(std::string label, std::function<Result<void>()> work);

// Sleeps `first`, then ticks every `period` (the first tick at once): each
// tick makes a strong handle from the weak one, ends the loop when the
// daemon is gone, and otherwise runs `body` to its end before the next
// tick. A body that overruns a tick runs again at once, not in a burst.
void every(const std::shared_ptr<Daemon>& d, std::chrono::steady_clock::duration first,
           std::chrono::steady_clock::duration period, std::function<void(Daemon&)> body);

}  // namespace tarnwick::daemon
