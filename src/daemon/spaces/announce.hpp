#pragma once
// The announce task of one open space: after the space's spread delay it
// waits for the first push of the record to end, then once a period lists
// the space's doors anew, signs the record again and pushes it to every
// relay, and applies the space's published things. While publishing is
// allowed and fewer relays took the last push than there are, the next
// cycle comes after at most 300 s. A chat's task ends at once: its record is
// never published.
//
// The task holds the daemon weakly and ends once it is gone, or once it is
// aborted; its waits are the pacer's timers and its signing and pushing run
// on the pacer's blocking side, one cycle at a time. The first-push count
// is the one thing the opening shares with it: written once, read by
// polling every 500 ms.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/spaces/live_doors.hpp"

namespace tarnwick::hail {
class Publisher;
}

namespace tarnwick::daemon {

class Daemon;

// The first-push count before the first push has ended.
inline constexpr std::uint64_t k_not_pushed = UINT64_MAX;
// The first push is looked for this often.
inline constexpr std::chrono::milliseconds k_first_push_look{500};
// The longest wait while relays missed the last push.
inline constexpr std::chrono::seconds k_retry_within{300};

// The republish period in seconds, at least 5.
std::uint64_t announce_period(std::uint64_t republish);
// (Sum of the address's bytes mod 100) x period / 1000, in whole seconds:
// below a tenth of the period, the same for one address, so that spaces
// opened together do not republish together.
std::chrono::seconds spread_delay(std::string_view address, std::uint64_t period);
// The period; min(period, 300 s) when publishing is allowed and the last
// push reached fewer than all of the relays.
std::chrono::seconds next_wait(std::uint64_t period, std::uint64_t last_count, std::size_t relays, bool allowed);

class Announcer : public std::enable_shared_from_this<Announcer> {
public:
    struct Setup {
        std::string address;
        std::weak_ptr<Daemon> daemon;
        std::shared_ptr<hail::Publisher> publisher;
        std::shared_ptr<hail::DoorSpec> spec;
        std::uint64_t period = 3600;  // seconds, at least 5
        bool chat = false;
        Pacer pacer;
    };

    explicit Announcer(Setup setup) : setup_(std::move(setup)) {}

    // Starts the task; returns at once.
    void start();
    // Ends the task at its next step; a push under way finishes, but no
    // record is signed after this returns.
    void abort();
    bool aborted() const { return aborted_.load(); }
    // How many relays took the first push; k_not_pushed until it ended.
    std::atomic<std::uint64_t> first_push{k_not_pushed};
    // Cycles whose push ended (for tests and the owner's views).
    std::uint64_t cycles() const { return cycles_.load(); }

private:
    void look_for_first_push();
    void wait_a_period(std::uint64_t last);
    void cycle();

    const Setup setup_;
    std::mutex signing_;
    std::atomic<bool> aborted_{false};
    std::atomic<std::uint64_t> cycles_{0};
};

}  // namespace tarnwick::daemon
