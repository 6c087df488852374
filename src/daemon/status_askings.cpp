/*
 * Gathers answers from several devices at once within one shared time limit. The first caller to
 * name a device creates its entry in the table and starts a job; later callers find that entry and
 * wait on the same one. A finished job stores its answer, takes its entry out and wakes the
 * waiters, who still hold the entry through their own pointer.
 */
#include "daemon/status_askings.hpp"

#include "peer/runtime.hpp"

namespace tarnwick::daemon {

namespace {

class SystemClock final : public StatusClock {
public:
    Time now() override { return std::chrono::steady_clock::now(); }
    void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Time deadline) override {
        // Whether it timed out is not reported, because `gather` checks the clock and the answer
        // itself.
        cv.wait_until(lock, deadline);
    }
};

}  // namespace

std::shared_ptr<StatusClock> StatusClock::system() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

StatusAskings::StatusAskings(std::shared_ptr<StatusClock> clock, Run run)
    : clock_(std::move(clock)), run_(std::move(run)) {}

std::shared_ptr<StatusAskings> StatusAskings::on_peer_threads() {
    return std::make_shared<StatusAskings>(StatusClock::system(),
                                           [](std::function<void()> job) { return peer::run_blocking(std::move(job)); });
}

std::map<std::string, std::optional<ordered_json>> StatusAskings::gather(
    std::vector<std::pair<std::string, Ask>> devices, std::chrono::milliseconds limit,
    const std::function<void()>& meanwhile) {
    // Fixed once for the whole call, so starting the jobs and running `meanwhile` use it up too.
    // With a limit of 500 ms, three silent devices cost about 500 ms together, not 1500.
    const StatusClock::Time deadline = clock_->now() + limit;
    std::vector<std::pair<std::string, std::shared_ptr<Asking>>> waited;
    for (auto& [device, ask] : devices) {
        std::shared_ptr<Asking> asking;
        bool fresh = false;
        {
            std::lock_guard lock(table_->mutex);
            // A null slot means no asking is running. Finding and filling it under one lock keeps
            // two callers from both starting one.
            auto& slot = table_->running[device];
            if (!slot) {
                slot = std::make_shared<Asking>();
                fresh = true;
            }
            asking = slot;
        }
        if (fresh) {
            // Captures the table and not `this`, so the job may outlive the object that started
            // it.
            auto job = [table = table_, device, asking, ask = std::move(ask)] {
                std::optional<ordered_json> answer;
                try {
                    answer = ask();
                } catch (...) {
                    answer.reset();  // an asking that throws has no answer
                }
                std::lock_guard lock(table->mutex);
                asking->answer = std::move(answer);
                asking->done = true;
                // Erases the entry only if it is still this asking; once it is gone, the next
                // gathering asks the device afresh.
                const auto it = table->running.find(device);
                if (it != table->running.end() && it->second == asking) table->running.erase(it);
                table->changed.notify_all();
            };
            if (!run_(std::move(job))) {
                std::lock_guard lock(table_->mutex);
                asking->done = true;
                const auto it = table_->running.find(device);
                if (it != table_->running.end() && it->second == asking) table_->running.erase(it);
            }
        }
        waited.emplace_back(device, std::move(asking));
    }
    if (meanwhile) meanwhile();
    std::map<std::string, std::optional<ordered_json>> out;
    std::unique_lock lock(table_->mutex);
    for (const auto& [device, asking] : waited) {
        while (!asking->done && clock_->now() < deadline) clock_->wait(table_->changed, lock, deadline);
        // An answer already in counts even after the deadline, so one slow device early in the
        // list does not lose the answers of those behind it.
        out[device] = asking->done ? asking->answer : std::nullopt;
    }
    return out;
}

void StatusAskings::poke() {
    // Under the mutex, a waiter is either already asleep or has yet to check the clock, so the
    // wake-up is not lost between the two.
    std::lock_guard lock(table_->mutex);
    table_->changed.notify_all();
}

std::size_t StatusAskings::in_flight() {
    std::lock_guard lock(table_->mutex);
    return table_->running.size();
}

}  // namespace tarnwick::daemon
