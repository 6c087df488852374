// This device's status and the gathering of every device's.

#include "daemon/devices/status.hpp"

#include <unistd.h>

#include <cstdlib>
#include <set>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/door_here.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/storage.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/usage.hpp"
#include "daemon/ways/ways.hpp"
#include "diag/meter.hpp"
#include "diag/volume.hpp"
#include "door/live_space.hpp"
#include "door/visitors.hpp"
#include "model/keeper.hpp"
#include "model/space.hpp"
#include "peer/envelope.hpp"
#include "peer/hello.hpp"
#include "tarnwick/version.hpp"
#include "util/env.hpp"

namespace tarnwick::daemon {

namespace {

std::optional<double> load_average() {
    double loads[3] = {0, 0, 0};
    // `getloadavg` returns the number of samples it filled in, or -1, so one test covers failure
    // and none. The first sample is the one-minute average.
    if (::getloadavg(loads, 3) < 1) return std::nullopt;
    return loads[0];
}

// This process's resident bytes and the frame runtime's (0 when it runs
// none or its figure cannot be read); none when ours cannot be read.
std::optional<std::uint64_t> resident(Daemon& d) {
    const std::optional<int> arbiter = d.arbiter_slot().pid();
    const auto own = meter::proc_stat(static_cast<int>(::getpid()));
    if (!own) return std::nullopt;
    std::uint64_t total = own->rss;
    // A frame runtime that ended after its pid was read only leaves its share out; the figure for
    // this process still stands.
    if (arbiter)
        if (const auto theirs = meter::proc_stat(*arbiter)) total += theirs->rss;
    return total;
}

}  // namespace

// Gathers the figures one source after another and leaves the shape of the answer to
// `status_object`. A source that cannot be read leaves its figures unset or at their defaults and
// does not fail the whole status.
ordered_json device_status(Daemon& d) {
    StatusFigures f;
    for (const auto& live : live_spaces(d)) {
        // The whole record is copied out, so its name and sessions below come from one moment and
        // are used after the read has ended.
        const auto record = live->space.read([](const space::Space& r) { return r; });
        // A trial space counts neither as a space nor with its frames.
        if (record.trial) continue;
        ++f.spaces;
        live->runs.read([&](const std::vector<std::shared_ptr<door::FrameRun>>& runs) {
            for (const auto& run : runs) {
                if (!run || live->draws(run->id)) continue;
                StatusFrame entry;
                entry.space = record.name;
                entry.id = run->id;
                // A run and its session share an id. A run whose session is not in the record is
                // still listed, with no title set.
                const auto session = std::find_if(record.sessions.begin(), record.sessions.end(),
                                                  [&](const space::Session& s) { return s.id == run->id; });
                if (session != record.sessions.end()) entry.title = session->title;
                // The name the live space gives for the run wins; the session's recorded frame is
                // the fallback.
                if (auto named = live->frame_named(run->id)) entry.frame = std::move(*named);
                else if (session != record.sessions.end()) entry.frame = session->frame;
                f.frames.push_back(std::move(entry));
            }
        });
    }
    if (const auto& visitors = d.door_here().visitors) {
        // Visits and people are counted apart: two visits by one DID and a third without a DID
        // make three visitors and one person. Visits marked as copies count in neither.
        std::set<std::string> people;
        for (const door::Visiting& visit : visitors->list()) {
            if (visit.copy) continue;
            ++f.visitors;
            if (visit.did) people.insert(*visit.did);
        }
        f.people = people.size();
    }
    if (const auto volume = backup::volume_space(d.dir())) {
        f.disk_total = volume->total;
        f.disk_free = volume->free;
    }
    const status::Memory memory = status::memory();
    f.memory_total = memory.total;
    f.memory_available = memory.available;
    f.tarnwick = resident(d);
    const StorageState use = storage_state(d);
    f.used = use.used;
    f.limit = use.limit;
    // Counts paths, not copies: two waiting copies with 2 and 3 paths add 5.
    for (const Waiting& copy : unsynced(d)) f.unsynced += copy.paths.size();
    f.device = this_device(d).id;
    f.version = k_version;
    const auto up = d.env().steady_now() - d.started();
    // The steady clock keeps uptime unmoved by changes to the wall clock. A negative span is held
    // at 0, since the cast to unsigned would turn it into a huge number.
    f.uptime_secs = up.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count()) : 0;
    f.cores = cores_given();
    f.load = load_average();
    f.remote_room = remote_room(d).on;
    return status_object(f);
}

// Works out whom to ask and by which ways, asks them side by side, and merges the answers with
// this device's own. Without a home or its capability nobody can be asked, and the answer holds
// this device alone under its hardware id.
ordered_json devices_status(Daemon& d) {
    const std::string own_id = this_device(d).id;
    const auto only_own = [&] {
        ordered_json out = ordered_json::object();
        out[own_id] = device_status(d);
        return out;
    };
    const auto home = home_address(d);
    if (!home) return only_own();
    const Signer mine = signer(d);
    auto cap = space_cap(d, *home);
    if (!cap) return only_own();
    const std::string person = d.user_did();
    const std::uint64_t now = d.env().now_ms() / 1000;
    auto door_rows = device_doors(d);
    // Doors are keyed by key address, not by the hardware id in `own_id`, hence the different key
    // here. Left in, this device would be asked over the network as well.
    door_rows.erase(device_key(d).address());  // this device answered above
    std::vector<std::pair<std::string, std::string>> ways;
    for (DoorWay& entry : ways_in(d, *home, *home)) ways.emplace_back(std::move(entry.device_id), std::move(entry.way));
    // One snapshot taken before the asking, so the answers are matched to hardware records by the
    // same notes throughout.
    const keeper::Keeper keeper = d.keeper();
    const auto targets = status_targets(door_rows, ways, person, status_fresh_from(now));

    const peer::Signer as{mine.did, mine.delegation, mine.key};
    const std::string address = *home;
    const hail::CapabilityKey key = *cap;
    StatusDoor door;
    // Both door functions capture by value, and each ask below copies the door and its ways, so an
    // ask holds no reference into this call.
    door.sign_in = [address, key, as](const std::string& way) -> Result<std::string> {
        auto token = peer::sign_in(way, address, key, as);
        if (!token) return std::unexpected(Error{ErrorKind::unavailable, "no sign-in"});
        return *token;
    };
    // The token travels in the command itself: "abc" is sent as "DEVICE.STATUS s:abc". Any reply
    // is passed on with its status number, and only the lack of one is an error here.
    door.ask = [address, key](const std::string& way, const std::string& token) -> Result<std::pair<int, std::string>> {
        auto reply = peer::envelope_within(way, address, key, "DEVICE.STATUS s:" + token, {}, k_status_request_secs);
        if (!reply) return std::unexpected(Error{ErrorKind::unavailable, "no answer"});
        return std::pair<int, std::string>{reply->status, std::move(reply->body)};
    };

    // Keyed by device address; an empty optional records a device that is known but gave no
    // status, so it still reaches `gathered_status`.
    std::map<std::string, std::optional<ordered_json>> answers;
    std::vector<std::pair<std::string, StatusAskings::Ask>> asked;
    for (const auto& [device, device_ways] : targets) {
        if (device_ways.empty()) {
            answers[device] = std::nullopt;  // off, or its row is too old: not asked
            continue;
        }
        asked.emplace_back(device, [door, device_ways] { return ask_status(device_ways, door); });
    }
    // This device's own status is made while the others are asked: the
    // route then takes about as long as the slowest device alone.
    ordered_json own;
    if (asked.empty()) {
        own = device_status(d);
    } else {
        // `own` is filled by the callback handed to `gather`, so it can be moved into the result
        // only after this loop.
        for (auto& [device, answer] :
             d.caches().status_askings->gather(std::move(asked), k_status_wait, [&] { own = device_status(d); }))
            answers[device] = std::move(answer);
    }

    // Answers are keyed by bare address and notes by full DID, so the prefix is put back for the
    // lookup: "abc" is sought as "did:dht:abc". No note, or a note filed under no record, gives no
    // hardware id.
    return gathered_status(own_id, std::move(own), answers, [&keeper](const std::string& device) -> std::optional<std::string> {
        const auto note = keeper.notes.find("did:dht:" + device);
        if (note == keeper.notes.end() || !note->second.device) return std::nullopt;
        return note->second.device;
    });
}

}  // namespace tarnwick::daemon
