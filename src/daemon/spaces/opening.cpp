// Opening an own space and announcing it; closing it again.

#include "daemon/spaces/opening.hpp"

#include <future>
#include <iostream>
#include <mutex>

#include "daemon/console.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/published/published.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/announce.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/views.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "substrate/publisher.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_trial = "frames being tried are served here alone";

// The first push's count, handed to whoever waits for a reported opening.
// A push job dropped unrun (a runtime stopping) still ends the wait.
class FirstPush {
public:
    // The opening and the push job share this object, so the destructor runs once both have let go
    // of it: after the job ran, or when it was dropped unrun.
    explicit FirstPush(std::shared_ptr<Announcer> task) : task_(std::move(task)) {}
    ~FirstPush() {
        // A promise takes one result, and a second set_value would throw out of the destructor, so
        // the error is set only when `tell` never ran.
        if (!told_) done_.set_value(fail(ErrorKind::unavailable, "the first push of the record did not run"));
    }
    void tell(std::uint64_t count) {
        // Stored before the promise is kept, so whoever wakes from the future already finds the
        // count in the task.
        task_->first_push.store(count);
        told_ = true;
        done_.set_value(count);
    }
    std::future<Result<std::uint64_t>> ended() { return done_.get_future(); }

private:
    std::shared_ptr<Announcer> task_;
    std::promise<Result<std::uint64_t>> done_;
    bool told_ = false;
};

// A pacer set on the live doors wins over the current runtime's; with neither the answer is empty,
// and the opening fails.
std::optional<Pacer> pacer_for(Daemon& d) {
    if (const auto& set = d.live_doors().pacer) return set;
    if (Runtime* runtime = Runtime::current()) return Pacer::of(*runtime);
    return std::nullopt;
}

void said(std::string_view area, std::string_view what, const Error& error) {
    diag(area, std::string(what) + error.message);
}

// Steps 9 to 13: signs the record and announces the space, unless another
// opening announced it meanwhile (then nothing is signed). The first push's
// end, when this opening announced it.
Result<std::optional<std::future<Result<std::uint64_t>>>> announce(Daemon& d, std::string_view address,
                                                                   const std::shared_ptr<hail::DoorSpec>& spec,
                                                                   bool chat, const Pacer& pacer) {
    std::optional<hail::SignedPacket> packet;
    std::shared_ptr<Announcer> task;
    {
        LiveDoors& live = d.live_doors();
        std::lock_guard lock(live.mutex);
        // An empty optional is a success here: another opening got in first, and there is no push
        // of this one's to wait for.
        if (live.doors.contains(address)) return std::nullopt;
        // A chat's record is not signed, so its packet stays empty and the job below tells 0. A
        // failed signing returns before the insert, leaving the address free for another try.
        if (!chat) packet = TRY(d.publisher().store_with(*spec, hail::Door::open, hail::Own::first));
        task = std::make_shared<Announcer>(Announcer::Setup{std::string(address), d.me(), d.publisher_handle(), spec,
                                                            announce_period(d.republish()), chat, pacer});
        // From here `announced` is true, though the first push has not run yet.
        live.doors.emplace(std::string(address), LiveDoor{spec, task});
    }
    // Pushing waits on relays: never under the map's lock.
    auto first = std::make_shared<FirstPush>(task);
    auto ended = first->ended();
    // The job holds its own packet and publisher handle, because it may run after this function
    // has returned.
    pacer.blocking([first, packet = std::move(packet), publisher = d.publisher_handle()] {
        first->tell(packet ? publisher->push_among(publisher->relays(), *packet, hail::NewerHeld::checked) : 0);
    });
    task->start();
    return std::optional(std::move(ended));
}

}  // namespace

std::string door_open_line(std::string_view profile, std::string_view address) {
    // The space after \x94 also ends the hex escape, which would take in a following letter such
    // as the d of "door".
    return std::string(profile) + ": door open \xE2\x80\x94 " + std::string(address) + " " +
           console::wrap("32", "\xE2\x9C\x93") + "\n";
}

// A live space need not be announced: an opening that fails after the raise leaves it live with no
// entry here. The answer can be outdated once the lock is dropped, so `announce` looks again under
// its own lock.
bool announced(Daemon& d, std::string_view address) {
    LiveDoors& live = d.live_doors();
    std::lock_guard lock(live.mutex);
    return live.doors.contains(address);
}

// The shared addresses and the hash are copied as they stand at the call, so `open_announcing`
// calls `endpoint` first.
Result<std::shared_ptr<hail::DoorSpec>> door_spec(Daemon& d, std::string_view address, const space::Space& record) {
    auto spec = std::make_shared<hail::DoorSpec>(TRY(space_key(d, record.index)));
    spec->hours = hours_or_default(record.hours);
    spec->executors->write(listed_doors(d, address, OwnDoor::left_out));
    spec->capability->write(record_seal(d, address));
    spec->direct_addrs = d.door_here().direct;
    spec->cert_hash = d.door_here().cert_hash;
    // A cell of its own: a relay move rewrites it DoorSpec by DoorSpec.
    if (const auto instance = running_door(d)) spec->relay_url->write(instance->relay_url());
    // An empty base leaves the field as the constructor made it.
    if (std::string base = d.public_base(); !base.empty()) spec->envelope_base = std::move(base);
    return spec;
}

Result<SpaceInfo> open_announcing(Daemon& d, std::string_view address, OpenMode mode) {
    const KeptSpace kept = TRY(space(d, address));
    if (kept.record.trial) return fail(ErrorKind::conflict, std::string(k_trial));
    if (announced(d, address)) return info(d, kept.folder, kept.record);
    hail::CapabilityKey cap = TRY(capability_of(d, kept.record.index));
    if (!live_space(d, address)) {
        auto raised = raise(d, address, kept.folder, kept.record, std::move(cap), kept.record.tier, Mine::yes);
        // Raised meanwhile by another opening: that live space is this one's.
        if (!raised && !live_space(d, address)) return std::unexpected(raised.error());
    }
    // The raise started only the sessions whose frames draw the space; the others start here, also
    // for a space that was live before this call.
    if (mode != OpenMode::start_up)
        if (auto live = live_space(d, address)) start_rest_of(d, live, kept.folder, kept.record);
    TRY(endpoint(d));
    auto spec = TRY(door_spec(d, address, kept.record));
    const std::optional<Pacer> pacer = pacer_for(d);
    // The space stays live after this failure, so a later opening skips the raise and carries on
    // from there.
    if (!pacer) return fail(ErrorKind::unavailable, "there is no runtime to announce the space on");
    auto first = TRY(announce(d, address, spec, kept.record.chat.has_value(), *pacer));
    if (mode == OpenMode::reported && first) {
        // When the push failed, the error is returned and no line is printed, but the live door
        // stays in the map and its task is already started. The next opening therefore answers
        // with the view at once.
        TRY(first->get());
        std::cout << door_open_line(d.profile_name(), address) << std::flush;
    }
    apply_published(d, address, Force::yes);
    changed(d, "spaces");
    return info(d, kept.folder, kept.record);
}

Result<SpaceInfo> close(Daemon& d, std::string_view address) {
    auto [folder, record] = TRY(shut(d, address));
    changed(d, "spaces");
    return info(d, folder, record);
}

void start_rest_of(Daemon& d, const std::shared_ptr<door::LiveSpace>& live, const fs::path& folder,
                   const space::Space& record) {
    for (const auto& session : record.sessions) {
        // This makes a repeated call harmless: with sessions a, b and c in the record and a
        // already started by the raise, only b and c start.
        if (live->session(session.id)) continue;
        auto run = start_session(d, live, folder, session);
        if (!run) {
            said("open", live->address + ": frame " + session.id + ": ", run.error());
            continue;
        }
        // A start can succeed and still give a null run, which is not kept.
        if (*run) live->runs.write([&run](auto& runs) { runs.push_back(*run); });
    }
    // This runs after the loop, even when some sessions failed to start.
    if (auto reconciled = reconcile_sessions(d, live->address); !reconciled)
        said(live->address, "session rows: ", reconciled.error());
}

void start_rest(Daemon& d, std::string_view address) {
    auto live = live_space(d, address);
    if (!live) return;
    auto kept = space(d, address);
    // The lookup finds own spaces only, so a live copy of someone else's space ends here with
    // nothing started.
    if (!kept) return;
    start_rest_of(d, live, kept->folder, kept->record);
    changed(d, "spaces");
}

}  // namespace tarnwick::daemon
