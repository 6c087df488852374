// Applying a space's publish rows: the door's targets installed, the own
// record's seal kept as the rows ask, and the published frames' records
// signed, closed when withdrawn, and pushed behind the caller.

#include <mutex>
#include <utility>

#include "daemon/closing.hpp"
#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/published/targets.hpp"
#include "daemon/published/things.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "rows/published.hpp"

namespace tarnwick::daemon {
namespace {

// Two lists of targets at one address sign the same record when their
// reaches and keys agree entry by entry (an open reach has no generation).
bool same_reaches(const std::vector<door::PublishedTarget>& a, const std::vector<door::PublishedTarget>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].reach.kind() != b[i].reach.kind()) return false;
        if (a[i].reach.kind() != space::Reach::Kind::open && a[i].reach.generation() != b[i].reach.generation())
            return false;
        if (a[i].key != b[i].key) return false;
    }
    return true;
}

bool same_seal(const std::optional<hail::CapabilityKey>& a, const std::optional<hail::CapabilityKey>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

// The own space's live door gets the seal its rows ask for; a change is
// announced at once. No live door: nothing to keep.
void keep_seal(Daemon& d, std::string_view address, const space::Published& published) {
    std::optional<hail::CapabilityKey> seal = record_seal(d, address, published);
    std::shared_ptr<hail::DoorSpec> spec;
    {
        LiveDoors& live = d.live_doors();
        std::lock_guard lock(live.mutex);
        if (const auto it = live.doors.find(address); it != live.doors.end()) spec = it->second.spec;
    }
    if (!spec) return;
    if (same_seal(spec->capability->read(), seal)) return;
    spec->capability->write(std::move(seal));  // the old key is wiped as it goes
    announce_record(d, *spec, hail::Door::open);
}

struct Sign {
    SignedKey key;
    hail::Door open;
};

// What one run leaves to sign once the publish turn is released.
struct Signing {
    std::vector<Sign> frames;        // this device's frame records
    std::vector<RecordSpec> others;  // the session records, first in line
};

// Steps 3 to 11 under the space's publish turn; what is left to sign goes
// into `out`. Gives the space's sign turn, taken before the publish turn is
// let go, for the caller to hold while it signs.
std::unique_lock<std::mutex> settle(Daemon& d, std::string_view address, door::LiveSpace& live, const space::Space& record, Force force,
            Signing& out) {
    std::lock_guard turn(live.publish_turn);
    space::Published published;
    {
        auto rows = live.rows->lock();
        published = space::Published::of(*rows);
    }
    PublishedMap fresh = published_ways(address, record, published);
    // A chat's record is never published, so it has no seal to keep.
    if (!record.replica && !record.chat) keep_seal(d, address, published);
    const PublishedMap old = install_published(live, std::move(fresh));

    auto working = live.signed_addresses.get();
    SessionRecords hosted = hosted_records(d, live, record, published, force);
    // What to sign is settled under the targets' read lock, from the map
    // just installed (the turn keeps every other run out of it); the seat
    // keys are read after it. Only a frame's address has a record to sign.
    std::vector<std::pair<std::string, std::vector<door::PublishedTarget>>> changed;
    std::vector<std::string> withdrawn;
    live.published.read([&](const PublishedMap& now) {
        for (const auto& [at, targets] : now) {
            if (hosted.seats.contains(at)) {
                working.insert(at);
                continue;
            }
            if (force == Force::no) {
                const auto before = old.find(at);
                if (before != old.end() && same_reaches(before->second, targets) && working.contains(at)) continue;
            }
            if (!targets.empty() && targets.front().target.starts_with("frames/")) changed.emplace_back(at, targets);
        }
        for (const auto& [at, targets] : old)
            if (!targets.empty() && !now.contains(targets.front().space)) withdrawn.push_back(at);
    });
    for (const auto& [at, targets] : changed) {
        if (auto key = signs_published(d, record, targets, Withdrawal::no)) {
            out.frames.push_back({std::move(*key), hail::Door::open});
            working.insert(at);
        }
    }
    SessionRecords others = others_records(d, live, record, published, force);
    out.others = std::move(others.specs);
    for (auto& spec : hosted.specs) out.others.push_back(std::move(spec));

    for (const auto& at : withdrawn) {
        working.erase(at);
        if (others.seats.contains(at) || hosted.seats.contains(at)) continue;
        // A closed record is plain: its seal is dropped, and with it wiped.
        if (auto key = signs_published(d, record, old.at(at), Withdrawal::yes))
            out.frames.push_back({SignedKey{std::move(key->key), std::nullopt}, hail::Door::closed});
    }
    live.signed_addresses.set(std::move(working));
    return std::unique_lock(live.sign_turn);
}

}  // namespace

void apply_published(Daemon& d, std::string_view address, Force force) {
    auto kept = space(d, address);
    if (!kept) kept = replica_dir(d, address);
    auto live = live_space(d, address);
    if (!kept || !live) return;
    const bool own = !kept->record.replica.has_value();
    Signing signing;
    const auto signs_in_turn = settle(d, address, *live, kept->record, force, signing);
    if (signing.frames.empty() && signing.others.empty()) return;

    d.caches().fresh.put(std::string(address));
    std::vector<RecordSpec> specs = std::move(signing.others);
    if (!signing.frames.empty()) {
        // Without a door to publish from, this device's frames wait for the
        // next forced run; the others' records need none of it.
        if (const auto facts = door_facts_here(d, address, own))
            for (auto& [key, open] : signing.frames)
                specs.emplace_back(published_spec(*facts, std::move(key.key), std::move(key.seal)), open);
    }
    push_behind(d, sign_records(d, std::move(specs)));
}

}  // namespace tarnwick::daemon
