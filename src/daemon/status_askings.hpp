#pragma once
// The askings of other devices' status, one in flight per device. Each
// asking runs on a thread it is handed (the peer transport's own, never the
// blocking pool the caller waits on) and the caller waits for it at most
// its limit. An asking that outlives its caller's limit runs on until its
// own network limits end it; a later gathering for that device starts no
// second one: it waits for that asking (within its own limit) and takes its
// answer.
//
// Any thread. One mutex guards the table and the answers; it is never held
// while an asking runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace tarnwick::daemon {

// What the askings wait on: the steady clock and a wait on the table's
// condition until a deadline. Tests move a clock of their own and wake the
// waiters (`StatusAskings::poke`).
class StatusClock {
public:
    using Time = std::chrono::steady_clock::time_point;
    virtual ~StatusClock() = default;
    virtual Time now() = 0;
    // Returns on a notification of `cv` or once the deadline passed (either
    // may come early: the caller checks again).
    virtual void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Time deadline) = 0;
    static std::shared_ptr<StatusClock> system();
};

class StatusAskings {
public:
    // One device's asking: its answer, or none when every way failed.
    using Ask = std::function<std::optional<ordered_json>()>;
    // Starts a job on a thread of its own; false when it cannot be started.
    using Run = std::function<bool(std::function<void()>)>;

    StatusAskings(std::shared_ptr<StatusClock> clock, Run run);
    // The daemon's: the system clock, jobs on the peer transport's threads.
    static std::shared_ptr<StatusAskings> on_peer_threads();

    // Each device's answer by its id: none for a device whose asking failed,
    // could not start or did not end within `limit` of this call. A device
    // with an asking in flight is not asked again. `meanwhile` runs on the
    // calling thread once every asking is under way, before the wait: work
    // of the caller's own that need not wait for them.
    std::map<std::string, std::optional<ordered_json>> gather(std::vector<std::pair<std::string, Ask>> devices,
                                                              std::chrono::milliseconds limit,
                                                              const std::function<void()>& meanwhile = {});
    // Wakes the waiters to look at the clock again.
    void poke();
    // The askings running now.
    std::size_t in_flight();

private:
    struct Asking {
        bool done = false;
        std::optional<ordered_json> answer;
    };

    // Held by every asking too, so that one which ends after the daemon
    // went still finds its table.
    struct Table {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, std::shared_ptr<Asking>> running;
    };

    std::shared_ptr<StatusClock> clock_;
    Run run_;
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace tarnwick::daemon
