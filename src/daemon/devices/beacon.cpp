/*
 * Brings the home's door into line with whether it must be reachable from outside, then pushes a
 * freshly signed record. A run takes the beacon turn, compares the need with the door's present
 * state, attaches or detaches, writes the relay into the DoorSpec and pushes last, so that the
 * record carries what was just written. With reflectors of the daemon's own, the turn and the
 * comparison are skipped and the record is only pushed. The asynchronous and blocking entry points
 * share these steps and differ in how they wait and answer. The door and the push are reached
 * through BeaconParts, which lets a test stand in for them.
 */
#include "daemon/devices/beacon.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/door_here.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/keeper.hpp"
#include "net/reflect.hpp"
#include "substrate/publisher.hpp"
#include "substrate/relay.hpp"

namespace tarnwick::daemon {

namespace {

// The running door itself: its link is the instance's.
class InstanceDoor final : public BeaconDoor {
public:
    // Shares ownership of the instance, so it outlives a restart of the door elsewhere; the daemon
    // and runtime are held by reference and must outlive this object.
    InstanceDoor(Daemon& d, Runtime& runtime, std::shared_ptr<Instance> instance)
        : d_(d), runtime_(runtime), instance_(std::move(instance)) {}

    bool is_reflected() const override { return instance_->is_reflected(); }

    // The steps that can fail come first, and the instance's link is replaced last; an early
    // return therefore leaves the earlier link in place.
    Result<std::string> attach(const std::vector<std::string>& reflectors) override {
        const auto at = net::reflect::Address::parse(instance_->addr);
        if (!at) return fail(ErrorKind::io, "the door's bound address cannot be read");
        auto attached = TRY(reflect(d_, runtime_, *at, door_socket_of(instance_->cert()), reflectors));
        auto link = std::make_shared<net::reflect::Reflected>(std::move(attached));
        // The followers are set up before the link is put on the instance, so whoever finds it
        // there finds it already followed.
        follow_moves(d_, runtime_, link);
        follow_wakes(d_, runtime_, link);
        follow_seen(d_, runtime_, link, instance_->cert());
        follow_public(d_, runtime_, link);
        // Read before the move below, which leaves the local pointer empty.
        std::string url = link->relay_url();
        instance_->link.set(std::move(link));
        return url;
    }

    void detach() override { instance_->link.set(nullptr); }

private:
    Daemon& d_;
    Runtime& runtime_;
    std::shared_ptr<Instance> instance_;
};

// The shared pointer keeps the spec alive once the lock is gone, even if the door is taken out of
// the map meanwhile. Null when the address has no live door.
std::shared_ptr<hail::DoorSpec> spec_of(Daemon& d, const std::string& address) {
    LiveDoors& live = d.live_doors();
    std::lock_guard lock(live.mutex);
    const auto found = live.doors.find(address);
    return found == live.doors.end() ? nullptr : found->second.spec;
}

// Whether anything needs the door reachable from outside now.
bool wanted(Daemon& d) {
    // A claim code settles the question without reading the keeper.
    if (d.caches().claim_codes.size() != 0) return true;
    bool remote = false;
    d.read_keeper([&remote](const keeper::Keeper& k) { remote = !k.remote.empty(); });
    return remote;
}

// Takes no turn and leaves the relay cell alone. A failed push and a push that no relay took both
// answer 0.
std::uint64_t republish_with(Daemon& d, BeaconParts& parts, const std::string& address) {
    const auto spec = spec_of(d, address);
    if (!spec) return 0;
    auto count = parts.push(*spec);
    return count ? *count : 0;
}

// Steps after the turn is taken, on the blocking pool.
Result<std::uint64_t> run_in_turn(Daemon& d, BeaconParts& parts, const std::string& address) {
    // Asked once the turn is held, not when the run was requested: if the last code went while
    // this run waited, it detaches instead of attaching.
    const bool want = wanted(d);
    const auto spec = spec_of(d, address);
    // Checked before the endpoint is asked for, so a space without a spec does not bring the door
    // up.
    if (!spec) return 0;
    const auto door = TRY(parts.endpoint());
    // Only a difference moves the door. Wanted and already attached, or neither, goes straight to
    // the push.
    if (door->is_reflected() != want) {
        if (want) {
            const auto reflectors = pairing_reflectors();
            if (reflectors.empty())
                return fail(ErrorKind::unavailable, std::string(hail::relay::publish_allowed()
                                                                    ? k_no_beacon_reflector
                                                                    : k_beacon_publishes_nowhere));
            // A failed attach returns here, before the cell is written or anything pushed, so the
            // spec keeps its earlier relay.
            auto relay = TRY(door->attach(reflectors));
            spec->relay_url->write(std::optional<std::string>(std::move(relay)));
        } else {
            door->detach();
            // Emptied before the push; otherwise the new record would still name a relay the door
            // has left.
            spec->relay_url->write(std::optional<std::string>());
        }
    }
    // Unlike a failed attach, a failed push is logged and answered as 0, not as an error.
    auto count = parts.push(*spec);
    if (!count) {
        std::fprintf(stderr, "beacon: %s\n", count.error().message.c_str());
        std::fflush(stderr);
        return 0;
    }
    return *count;
}

}  // namespace

std::vector<std::string> pairing_reflectors() {
    return reflectors_for({}, env_text("TARNWICK1_PAIR_REFLECTOR"));
}

std::shared_ptr<BeaconParts> beacon_parts(Daemon& d, Runtime& runtime) {
    if (auto set = d.door_here().beacon_parts.copy()) return set;
    auto parts = std::make_shared<BeaconParts>();
    // These functions hold the daemon and runtime by reference, so the parts must not outlive
    // either.
    parts->endpoint = [&d, &runtime]() -> Result<std::shared_ptr<BeaconDoor>> {
        auto instance = TRY(bring_up(d, runtime));
        return std::make_shared<InstanceDoor>(d, runtime, std::move(instance));
    };
    parts->push = [&d](const hail::DoorSpec& spec) -> Result<std::uint64_t> {
        hail::Publisher& publisher = d.publisher();
        // If no packet can be made, TRY ends the call before a relay is contacted.
        const auto packet = TRY(publisher.store_with(spec, hail::Door::open, hail::Own::first));
        return publisher.push_among(publisher.relays(), packet, hail::NewerHeld::checked);
    };
    parts->blocking = [&runtime](std::function<void()> work) { runtime.blocking(std::move(work)); };
    return parts;
}

void republish_then(const std::shared_ptr<Daemon>& d, Runtime& runtime, std::string address,
                    std::function<void(std::uint64_t)> done) {
    auto parts = beacon_parts(*d, runtime);
    // The work holds the daemon and the parts through shared pointers, which keeps both alive
    // until done has returned.
    parts->blocking([d, parts, address = std::move(address), done = std::move(done)] {
        done(republish_with(*d, *parts, address));
    });
}

void beacon_one_then(const std::shared_ptr<Daemon>& d, Runtime& runtime, std::string address, BeaconDone done) {
    // Its own reflectors keep the door attached: only the record moves.
    if (!d->reflectors().empty()) {
        republish_then(d, runtime, std::move(address),
                       [done = std::move(done)](std::uint64_t count) { done(count); });
        return;
    }
    auto parts = beacon_parts(*d, runtime);
    d->door_here().beacon_turn.lock([d, parts, address = std::move(address),
                                     done = std::move(done)](AsyncMutex::Guard guard) mutable {
        // The pool takes a std::function, whose callable must be copyable; a shared pointer to the
        // guard allows that and carries the turn over to the pool thread.
        auto turn = std::make_shared<AsyncMutex::Guard>(std::move(guard));
        parts->blocking([d, parts, address = std::move(address), done = std::move(done), turn] {
            auto result = run_in_turn(*d, *parts, address);
            // The next run may start before this one's caller goes on.
            turn->release();
            done(std::move(result));
        });
    });
}

void beacon_sync_then(const std::shared_ptr<Daemon>& d, Runtime& runtime, BeaconDone done) {
    const auto here = home(*d);
    // Without a home, done runs at once on the caller's thread, before this function returns.
    if (!here) return done(std::uint64_t{0});
    beacon_one_then(d, runtime, here->address, std::move(done));
}

Result<std::uint64_t> beacon_one(Daemon& d, std::string_view address) {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) return fail(ErrorKind::unavailable, "there is no runtime to run the beacon on");
    // The run goes on this thread: waiting for another blocking thread
    // from one could wait for ever on a busy pool.
    auto parts = beacon_parts(d, *runtime);
    const std::string at(address);
    if (!d.reflectors().empty()) return republish_with(d, *parts, at);
    // Held until the return, so the turn covers the push as well.
    const auto turn = d.door_here().beacon_turn.lock_blocking();
    return run_in_turn(d, *parts, at);
}

Result<std::uint64_t> beacon_sync(Daemon& d) {
    const auto here = home(d);
    // Comes before the runtime check in beacon_one: without a home the answer is 0 even off a
    // runtime.
    if (!here) return 0;
    return beacon_one(d, here->address);
}

}  // namespace tarnwick::daemon
