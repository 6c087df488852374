#pragma once
// Bringing a started daemon's content up: the start task (pairing from a
// link, the home, a served folder, every space, then the periodic loops
// and what is published) and `start_all`, which opens every online space
// home first and the copies kept for others, sweeps, and publishes the
// person's record.
//
// Both block on the operations they call: run them on the blocking pool
// (`spawn_start_task` does). They never fail as a whole: every failure is a
// line on standard error and the next step runs.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/spaces/spaces.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;
class Runtime;

struct StartInputs {
    std::string public_base;
    std::vector<std::string> relays;
    std::optional<std::string> pair;
    std::optional<std::filesystem::path> serve;
    std::optional<std::string> hours;
    bool paired_at_boot = false;
    bool show_links = false;  // --qr
};

// The start task's handle: cancelling it ends it at its next step, and
// waiting returns once it has ended (finished, failed or cancelled).
class StartTask {
public:
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }
    void wait();
    void finish();

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

// Starts the task on the runtime's blocking pool; its standard-output lines
// go to `out`.
std::shared_ptr<StartTask> spawn_start_task(Runtime& runtime, std::shared_ptr<Daemon> d, StartInputs inputs);
void run_start_task(const std::shared_ptr<Daemon>& d, const StartInputs& in, StartTask& task, std::ostream& out);

// Opens every own online space (home first), starts their sessions, serves
// the copies kept for others, sweeps cards and tools and publishes the
// person's record; answers the spaces it opened, in opening order.
std::vector<SpaceInfo> start_all(Daemon& d, std::ostream& out);

// The served folder's space name: its last component, or "Shared".
std::string served_space_name(const std::filesystem::path& folder);
// The lines of `start_all` and the block the start task ends with.
std::string opening_line(std::string_view profile, std::size_t online, std::size_t all);
std::string opened_line(std::string_view profile, std::size_t opened, std::size_t online);
std::string published_block(const std::vector<SpaceInfo>& opened, std::string_view public_base,
                            const std::vector<std::string>& relays, bool show_links);

}  // namespace tarnwick::daemon
