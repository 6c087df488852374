// The records of sessions hosted elsewhere, as one run of the publish rows
// signs them: each step keeps what it signed last in the live space and
// gives back only what changed, unless forced.

#include "daemon/published/session_records.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/published/targets.hpp"
#include "daemon/published/things.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "door/live_space.hpp"
#include "model/row_keys.hpp"
#include "rows/published.hpp"
#include "rows/row_readers.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {
namespace {

// An open reach gives a record without a capability, though a key was found for it. With the other
// kinds the record carries the key.
std::optional<hail::CapabilityKey> others_seal(const space::Reach& reach, const hail::CapabilityKey& key) {
    if (reach.kind() == space::Reach::Kind::open) return std::nullopt;
    return key;
}

// The copy does no bounds check, so the key must not hold more than 32 bytes. A shorter one would
// leave zeros at the end.
std::array<std::uint8_t, 32> key_array(const hail::CapabilityKey& key) {
    std::array<std::uint8_t, 32> out{};
    std::ranges::copy(key.bytes().view(), out.begin());
    return out;
}

}  // namespace

// A session gets a record when its seat, signing key, publish row, frame key and a leading door
// are all found. The first one lacking skips the session, and it then counts neither in the seats
// given back nor in the marks.
SessionRecords hosted_records(Daemon& d, door::LiveSpace& live, const space::Space& record,
                              const space::Published& published, Force force) {
    const std::string me = device_name(d);
    // The seats from the reading every reconciliation shares: parsing every
    // seat row again here was a large part of applying an exchange's rows.
    const std::set<std::string, std::less<>> multi = multihost::multi_of(seats_and_sessions(d, live.address)->seats);
    std::vector<multihost::Host> hosts;
    std::map<std::string, space::DoorRow> doors;
    {
        // Hosts and doors are read under one lock, so they describe the same state of the rows.
        // The lock ends with this block, before the loop calls back into the daemon.
        auto rows = live.rows->lock();
        hosts = multihost::hosts_in(*rows);
        doors = space::doors_in(*rows);
    }
    const auto old = live.hosted_marks.read([](const auto& marks) { return marks; });
    // The marks are built anew on each run. A seat skipped this time loses its mark, so it counts
    // as changed when it can be signed again.
    std::map<std::string, std::string, std::less<>> marks;
    SessionRecords out;
    for (const std::string& id : multi) {
        const auto seat = record.seat(id);
        auto seat_signer = seat_key(d, record, id);
        if (!seat || !seat_signer) continue;
        const auto reach = published.frames.find(id);
        if (reach == published.frames.end()) continue;
        const auto key = frame_key(record, published, id, reach->second.kind(), *seat);
        if (!key) continue;

        std::vector<std::string> listed = accepted_hosts(hosts, id);
        std::optional<DoorFacts> facts;
        const auto mine = std::ranges::find(listed, me);
        // Being an accepted host is not enough for this door to lead: the session must also be
        // live here. The leader is erased from the list because what remains becomes the further
        // hosts.
        if (mine != listed.end() && live.session(id)) {
            listed.erase(mine);
            facts = door_facts_here(d, live.address, !record.replica.has_value());
        } else {
            // Otherwise the first accepted host whose door row has an executor leads. With hosts
            // a, b and c, and no executor for a, b leads while a and c follow.
            const auto leads = std::ranges::find_if(listed, [&](const std::string& name) {
                const auto door = doors.find(name);
                return door != doors.end() && door->second.executor.has_value();
            });
            if (leads != listed.end()) {
                facts = DoorFacts::of_executor(*doors.at(*leads).executor);
                listed.erase(leads);
            }
        }
        if (!facts) continue;
        // The seat is reported even when its record is unchanged and no spec follows, so the
        // caller can tell a standing seat from one that is gone.
        out.seats.insert(*seat);

        // Taken after the leader has left the list, so a change of leader shows both in the door
        // facts and in the further hosts.
        std::string print = hosted_fingerprint(reach->second, *key, *facts, listed);
        const auto before = old.find(*seat);
        const bool changed = before == old.end() || before->second != print;
        marks.insert_or_assign(*seat, std::move(print));
        if (!changed && force == Force::no) continue;
        hail::DoorSpec spec = published_spec(*facts, std::move(*seat_signer), others_seal(reach->second, *key));
        spec.executors->write(further_executors(listed));
        out.specs.emplace_back(std::move(spec), hail::Door::open);
    }
    // The marks tell what was given back, not what reached a relay. An unchanged record comes out
    // again only when forced.
    live.hosted_marks.write([&](auto& kept) { kept = std::move(marks); });
    return out;
}

SessionRecords others_records(Daemon& d, door::LiveSpace& live, const space::Space& record,
                              const space::Published& published, Force force) {
    const std::string user = d.user_did();
    const std::string device = device_did(d);
    // The sessions from the shared reading, as the seats above.
    const auto read = seats_and_sessions(d, live.address);
    // The rows are borrowed from the shared reading, and the sessions picked below point into
    // them, so `read` has to live until the loops are done.
    const std::vector<space::SessionRow>& rows = read->sessions;
    std::map<std::string, space::DoorRow> doors;
    {
        auto store = live.rows->lock();
        doors = space::doors_in(*store);
    }
    const auto old = live.other_records.read([](const auto& kept) { return kept; });
    std::map<std::string, door::OtherRecord, std::less<>> fresh;
    SessionRecords out;
    for (const auto& [id, seated] : person_sessions(rows, user)) {
        const space::SessionRow& row = *seated;
        // The latest start was chosen before this test. If this device started the session last,
        // it is skipped here even though an older row on another device still names it.
        if (row.device == device) continue;
        const auto reach = published.reach_of_row(row);
        if (!reach) continue;
        // The session's own frame key comes first. A session opened from a path may have none, and
        // then takes the secret of the publish row that covers its path.
        auto key = frame_key(record, published, id, reach->kind(), row.seat);
        if (!key && row.path)
            if (const auto over = published.row_over(*row.path)) key = published.secret_of("files/" + over->first);
        if (!key) continue;
        auto seat_signer = seat_key(d, record, id);
        // The seat in the row was written by another device, so it must equal the address of the
        // key held here. Otherwise the maps below would file the record under a seat this signer
        // does not sign for.
        if (!seat_signer || seat_signer->address() != row.seat) continue;
        const auto door = doors.find(space::device_name(row.by, row.device));
        if (door == doors.end() || !door->second.executor) continue;
        const auto facts = DoorFacts::of_executor(*door->second.executor);
        if (!facts) continue;

        // These fields are what counts as a change: the session, the door's name, the reach, the
        // key, the door's hash and its envelope base.
        door::OtherRecord kept{id, door->first, *reach, key_array(*key), facts->cert_hash, facts->envelope_base};
        const auto before = old.find(row.seat);
        const bool changed = before == old.end() || !before->second.same_as(kept);
        // Stored even when unchanged, for the closing loop below takes a seat missing from this
        // map as one to close.
        fresh.insert_or_assign(row.seat, std::move(kept));
        if (!changed && force == Force::no) continue;
        out.specs.emplace_back(published_spec(*facts, std::move(*seat_signer), others_seal(*reach, *key)),
                               hail::Door::open);
    }
    // A seat whose session left another device (or this one took it) is
    // closed here, for only this device holds its key.
    for (const auto& [seat, kept] : old) {
        // A seat is also missing when its row still stands but its reach, key or door could not be
        // read this time. If the last run kept A and B and this one keeps A, B is closed.
        if (fresh.contains(seat)) continue;
        auto seat_signer = seat_key(d, record, kept.session);
        if (!seat_signer || seat_signer->address() != seat) continue;
        out.specs.emplace_back(published_spec(DoorFacts::closed(), std::move(*seat_signer), std::nullopt),
                               hail::Door::closed);
    }
    // Gathered before the map is moved away below. Closed seats are not among them.
    for (const auto& [seat, kept] : fresh) out.seats.insert(seat);
    // A closed seat is forgotten with this write, so its closing record is given back by one run,
    // forced or not.
    live.other_records.write([&](auto& kept) { kept = std::move(fresh); });
    return out;
}

}  // namespace tarnwick::daemon
