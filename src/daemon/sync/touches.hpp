#pragma once
// The coalescing of local changes: every write path touches a space, and a
// burst of touches costs one follow-up task per space. A touch that finds
// a task waiting only merges its flags into it (never reschedules it); a
// touch that finds none asks for a new task after a wait: the space's
// first delay, and at least one window after the last task took its flags.
// A touch already folded where it came from (the quiet time of a watched
// folder, or another door's nudge, sent once per task of its own) asks for
// a task at once, even within the window or while one waits: a person's
// edit then reaches the other copies within that quiet time and one
// exchange, where the window would hold it up to five seconds more.
//
// Pure bookkeeping over instants the caller reads: no clock, no tasks.
// Any thread; one std::mutex held only inside one call.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/expiring.hpp"

namespace tarnwick::daemon {

// What a follow-up task is asked to do.
struct TouchFlags {
    bool exchange = false;  // bring a replica kept here level with its doors
    bool push = false;      // push the new operations to the other doors
    bool operator==(const TouchFlags&) const = default;
};

// The fixed delays: a fast space (the home, a chat served here) follows
// its changes sooner and more often than any other space.
struct TouchTiming {
    std::chrono::milliseconds first_with_push;
    std::chrono::milliseconds first_without_push;
    std::chrono::milliseconds window;
};
inline constexpr TouchTiming k_fast_touch{std::chrono::milliseconds(50), std::chrono::milliseconds(0),
                                          std::chrono::milliseconds(250)};
inline constexpr TouchTiming k_slow_touch{std::chrono::milliseconds(400), std::chrono::milliseconds(0),
                                          std::chrono::milliseconds(5000)};

// Whether a touch was already folded into one where it came from.
enum class Folded : bool { no = false, yes = true };

class FollowSteps;

class Touches {
public:
    // Records a touch at `now`. A wait when a new task must be started
    // (the caller starts it), none when one is waiting already; a folded
    // touch always wants a new task, at once, which takes every flag
    // pending (the task waiting then finds none).
    std::optional<std::chrono::steady_clock::duration> touch(std::string_view address, bool fast, TouchFlags flags,
                                                             Instant now, Folded folded = Folded::no);
    // Merges the flags into a waiting task's, when one is waiting: the
    // common case of a burst, which needs no look at the space.
    bool merge_if_pending(std::string_view address, TouchFlags flags);
    // The waiting task takes its flags at `now`: the space's last run
    // becomes `now` and its pending flags are cleared (absent: both false).
    TouchFlags take(std::string_view address, Instant now);

    // Set by tests: how a follow-up task waits and what its steps are; by
    // default the runtime's timer and the daemon's own steps.
    std::function<void(std::chrono::steady_clock::duration, std::function<void()>)> pacer;
    std::shared_ptr<FollowSteps> steps;

private:
    struct Entry {
        std::optional<Instant> last_run;
        std::optional<TouchFlags> pending;
    };
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tarnwick::daemon
