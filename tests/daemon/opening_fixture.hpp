#pragma once
// Spaces opened on a real runtime with a real door, their announce tasks
// on a clock the test moves: timers wait in the order they are due until
// the test fires the next one, blocking jobs wait in a queue until it runs
// them. A test relay takes the records.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "spaces_fixture.hpp"
#include "substrate/person_record.hpp"
#include "substrate/signed_packet.hpp"
#include "substrate/test_relay.hpp"

namespace tarnwick::testing {

class TestPacer {
public:
    using ms = std::chrono::milliseconds;

    // With `inline_jobs`, a blocking job runs at once on the caller's thread.
    explicit TestPacer(bool inline_jobs = false) : inline_(inline_jobs) {}

    daemon::Pacer pacer() {
        return daemon::Pacer{[this](ms delay, std::function<void()> work) {
                                 std::lock_guard lock(mutex_);
                                 timers_.emplace(now_ + delay, Timer{delay, std::move(work)});
                             },
                             [this](std::function<void()> work) {
                                 if (inline_) return work();
                                 std::lock_guard lock(mutex_);
                                 jobs_.push_back(std::move(work));
                             }};
    }

    // Runs the queued jobs, and those they queue, in order; how many ran.
    std::size_t run_jobs() {
        std::size_t ran = 0;
        while (true) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex_);
                if (jobs_.empty()) return ran;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
            ++ran;
        }
    }
    // Moves the clock to the next timer and fires it; the delay it was set
    // with, or none when no timer waits.
    std::optional<ms> fire() {
        Timer timer;
        {
            std::lock_guard lock(mutex_);
            if (timers_.empty()) return std::nullopt;
            auto first = timers_.begin();
            now_ = first->first;
            timer = std::move(first->second);
            timers_.erase(first);
        }
        timer.work();
        return timer.delay;
    }
    std::size_t timers() const {
        std::lock_guard lock(mutex_);
        return timers_.size();
    }
    std::size_t jobs() const {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }
    // The delays of the waiting timers, soonest first.
    std::vector<ms> waiting() const {
        std::lock_guard lock(mutex_);
        std::vector<ms> out;
        for (const auto& [due, timer] : timers_) out.push_back(timer.delay);
        return out;
    }

private:
    struct Timer {
        ms delay{0};
        std::function<void()> work;
    };
    const bool inline_;
    mutable std::mutex mutex_;
    ms now_{0};
    std::multimap<ms, Timer> timers_;
    std::deque<std::function<void()>> jobs_;
};

// A daemon that publishes to one test relay, opens its spaces on a runtime
// of its own and paces their announce tasks by hand.
class OpeningTest : public SpacesTest {
protected:
    void SetUp() override {
        d = make("work", daemon::Reaches{{relay.url()}, {}});
        d->live_doors().pacer = pacer.pacer();
        notices.emplace(d->feed().changes.subscribe());
    }
    void TearDown() override {
        if (d) daemon::withdraw_door(*d);
    }

    // Runs `work` on a blocking thread of the runtime, as the daemon's own
    // operations run, and gives its result.
    template <class Work>
    auto on_runtime(Work work) -> decltype(work()) {
        std::promise<decltype(work())> done;
        auto result = done.get_future();
        runtime.blocking([&] { done.set_value(work()); });
        return result.get();
    }

    // Returns once the work queued on the runtime so far has run: the io
    // threads, then the blocking ones (where tasks started soon run), each
    // held all at once by a job queued after that work.
    void settle() {
        for (const bool io : {true, false}) {
            std::latch all(2), done(2);
            for (int i = 0; i < 2; ++i) {
                auto hold = [&] {
                    all.arrive_and_wait();
                    done.count_down();
                };
                if (io) runtime.post(hold);
                else runtime.blocking(hold);
            }
            done.wait();
        }
    }

    // The change notices told since the last call.
    std::vector<std::string> told() {
        std::vector<std::string> out;
        while (true) {
            auto got = notices->try_receive();
            if (auto* text = std::get_if<std::string>(&got)) out.push_back(*text);
            else if (std::holds_alternative<Lagged>(got)) continue;
            else return out;
        }
    }

    // The relay's PUTs of an address, in arrival order.
    std::vector<std::string> puts_of(const std::string& address) const { return relay.puts_of(address); }
    // Waits until the relay took `count` PUTs of the address.
    bool wait_puts(const std::string& address, std::size_t count) const {
        return relay.wait_puts(address, count, k_wait, std::chrono::milliseconds(5));
    }
    // A pushed record of the space opened with the key that seals it.
    std::optional<hail::FrameRecord> record_in(const std::string& address, const std::string& body) const {
        auto packet = hail::SignedPacket::from_relay(address, as_bytes(body));
        if (!packet) return std::nullopt;
        auto cap = daemon::record_cap_for(*d, address);
        auto record = packet->open(cap ? &*cap : nullptr);
        if (!record) return std::nullopt;
        return *record;
    }

    static constexpr auto k_wait = std::chrono::seconds(60);

    TestRelay relay;
    TestPacer pacer;
    daemon::Runtime runtime{2, 2};
    std::optional<Broadcast<std::string>::Receiver> notices;
};

// A profile whose home is live here with its own-rows key: the tests of
// what the home keeps for the person (devices, the roster, data keys, own
// rows).
class HomeTest : public OpeningTest {
protected:
    std::string live_home() {
        const std::string home = own("Home", 4, [](space::Space& r) {
            r.home = true;
            r.tier = space::Tier::own;
        });
        live = raise(home);
        EXPECT_TRUE(daemon::home_key_to_write(*d));
        return home;
    }
    // The value standing under `key` in a space's rows.
    std::optional<std::string> row(const std::string& space, const std::string& key) {
        std::optional<std::string> out;
        daemon::with_row_log(*d, space, [&](const store::Store& rows) {
            if (auto op = rows.get(key); op && op->value) out = std::string(*op->value);
        });
        return out;
    }

    // A person's record on the relay, naming a home link or none.
    void put_person(const hail::SigningKey& key, std::optional<std::string> home_link) {
        hail::PersonRecord record;
        record.seq = ++person_seq;
        record.published_at = clock.now_ms() / 1000;
        record.profile = std::move(home_link);
        auto packet = hail::PersonRecord::sign(record, key);
        ASSERT_TRUE(packet);
        relay.put_stored("/" + key.address(), std::string(as_text(packet->body)));
    }

    std::shared_ptr<door::LiveSpace> live;
    std::uint64_t person_seq = 0;
};

}  // namespace tarnwick::testing
