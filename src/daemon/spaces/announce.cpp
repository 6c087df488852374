/*
 * Announces a space's open door again and again, as a chain of timed steps. start waits a spread
 * delay, look_for_first_push polls until a first push has been recorded, and from then on
 * wait_a_period and cycle schedule each other. Each pending step holds a shared pointer to the
 * announcer, so it must be owned by one before start. abort cancels no timer; the chain ends at
 * the next step that sees the flag.
 */
#include "daemon/spaces/announce.hpp"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>

#include "daemon/daemon.hpp"
#include "daemon/runtime.hpp"
#include "daemon/ways/ways.hpp"
#include "substrate/publisher.hpp"
#include "substrate/relay.hpp"

namespace tarnwick::daemon {

Pacer Pacer::of(Runtime& runtime) {
    // Both functions keep a reference to the runtime, which must outlive the Pacer.
    return Pacer{[&runtime](std::chrono::milliseconds delay, std::function<void()> work) {
                     runtime.after(delay, std::move(work));
                 },
                 [&runtime](std::function<void()> work) { runtime.blocking(std::move(work)); }};
}

std::uint64_t announce_period(std::uint64_t republish) { return std::max<std::uint64_t>(republish, 5); }

std::chrono::seconds spread_delay(std::string_view address, std::uint64_t period) {
    const std::uint64_t sum = std::accumulate(address.begin(), address.end(), std::uint64_t{0},
                                              [](std::uint64_t total, char c) { return total + static_cast<unsigned char>(c); });
    // Between 0 and 9.9 % of the period, the same each time for an address. For "ab" the bytes add
    // up to 195, so a period of 300 gives 95 * 300 / 1000 = 28 s.
    return std::chrono::seconds((sum % 100) * period / 1000);
}

std::chrono::seconds next_wait(std::uint64_t period, std::uint64_t last_count, std::size_t relays, bool allowed) {
    const auto whole = std::chrono::seconds(period);
    // A push that reached 1 of 3 relays is repeated early, but never later than a full period.
    // While publishing is not allowed, a low count does not shorten the wait.
    if (allowed && last_count < relays) return std::min<std::chrono::seconds>(whole, k_retry_within);
    return whole;
}

void Announcer::abort() {
    // Waits for a signing in progress, so no open record is signed here once abort has returned.
    // One already signed may still be on its way to the relays.
    std::lock_guard lock(signing_);
    aborted_.store(true);
}

void Announcer::start() {
    if (setup_.chat) return;
    setup_.pacer.after(spread_delay(setup_.address, setup_.period),
                       [self = shared_from_this()] { self->look_for_first_push(); });
}

void Announcer::look_for_first_push() {
    if (aborted()) return;
    const std::uint64_t count = first_push.load();
    // Differs from a count of 0, which is a push that reached no relay and goes on to the wait.
    if (count == k_not_pushed) {
        setup_.pacer.after(k_first_push_look, [self = shared_from_this()] { self->look_for_first_push(); });
        return;
    }
    wait_a_period(count);
}

void Announcer::wait_a_period(std::uint64_t last) {
    const auto wait = next_wait(setup_.period, last, setup_.publisher->relays().size(), hail::relay::publish_allowed());
    setup_.pacer.after(wait, [self = shared_from_this()] {
        if (self->aborted()) return;
        // The cycle signs and pushes to relays, so it is moved off the timer.
        self->setup_.pacer.blocking([self] { self->cycle(); });
    });
}

void Announcer::cycle() {
    if (aborted()) return;
    {
        // Held only while it is asked: the task keeps nobody alive.
        const auto daemon = setup_.daemon.lock();
        if (!daemon) return;  // nothing is left to announce for
        // Refreshed before the signing below, which works from the same spec.
        setup_.spec->executors->write(listed_doors(*daemon, setup_.address, OwnDoor::left_out));
    }
    std::optional<hail::SignedPacket> packet;
    {
        // Signed only while not aborted: a closed record signed after the
        // abort always carries the higher sequence number.
        std::lock_guard lock(signing_);
        // Asked again under the lock, as abort may have come since the first check.
        if (aborted()) return;
        if (auto made = setup_.publisher->store_with(*setup_.spec, hail::Door::open, hail::Own::first))
            packet = std::move(*made);
    }
    // Stays 0 when no record could be made, which next_wait treats like a push that reached
    // nobody. The push runs outside the lock, so slow relays do not hold up abort.
    std::uint64_t count = 0;
    if (packet) count = setup_.publisher->push_among(setup_.publisher->relays(), *packet, hail::NewerHeld::checked);
    cycles_.fetch_add(1);
    wait_a_period(count);
}

}  // namespace tarnwick::daemon
