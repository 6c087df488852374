// The identities that act as the person, filed under hardware records, and
// the devices view that shows them.

#include <algorithm>
#include <set>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "model/identity_mark.hpp"
#include "model/keeper.hpp"

namespace tarnwick::daemon {

namespace {

constexpr std::string_view k_dht_prefix = "did:dht:";

// An absent value becomes a JSON null, so the member it fills stays in the object and a reader can
// tell "not known" from a misspelt name.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Compares whole strings: the bare key of a did, without its prefix, is not found.
bool listed(const std::vector<std::string>& list, std::string_view did) {
    return std::ranges::find(list, did) != list.end();
}

std::string not_a_key(std::string_view did) { return std::string(did) + " is not one of the keeper's keys"; }

}  // namespace

// Writes the full set of members each time, in the order set here; what is not known goes out as
// null.
ordered_json Authentication::to_json() const {
    ordered_json out = ordered_json::object();
    out["did"] = did;
    out["mark"] = mark;
    out["remote"] = remote;
    out["about"] = about ? about->serialize() : ordered_json(nullptr);
    out["first_seen"] = or_null(first_seen);
    out["last_seen"] = or_null(last_seen);
    out["device"] = or_null(device);
    out["auto_key"] = auto_key;
    out["mine"] = mine;
    out["door"] = or_null(door);
    out["seen"] = or_null(seen);
    return out;
}

// Joins three sources for each owner did: the keeper's lists, its notes and the doors seen. The
// keeper is copied once, so the rows agree on its lists and notes. The person's own did is left
// out, since the rows stand for the identities acting as them. A did without a note still gets a
// row, with the noted members at their defaults.
std::vector<Authentication> authentications_with(Daemon& d, const DoorsSeen& doors) {
    const keeper::Keeper k = d.keeper();
    const std::string person = d.user_did();
    std::vector<Authentication> out;
    for (const std::string& did : owner_dids(d)) {
        if (did == person) continue;
        Authentication a;
        a.did = did;
        a.mark = mark::of_did(did);
        a.remote = listed(k.remote, did);
        if (const auto note = k.notes.find(did); note != k.notes.end()) {
            a.about = note->second.about;
            a.first_seen = note->second.first_seen;
            a.last_seen = note->second.last_seen;
            a.device = note->second.device;
            a.auto_key = note->second.auto_key;
            a.mine = note->second.mine;
        }
        // The doors are keyed without the prefix, and it is stripped as often as it occurs:
        // "did:dht:abc" and "did:dht:did:dht:abc" both look up "abc". A did of another method is
        // looked up whole.
        std::string_view key = did;
        while (key.starts_with(k_dht_prefix)) key.remove_prefix(k_dht_prefix.size());
        if (const auto door = doors.find(std::string(key)); door != doors.end()) {
            a.door = door->second.first;
            a.seen = door->second.second;
        }
        out.push_back(std::move(a));
    }
    return out;
}

// The did must be on the keeper's device list; having a note is not enough. The flag lives in the
// note, so for a listed did without one the edit changes nothing and the call still succeeds.
Result<void> set_auto_key(Daemon& d, std::string_view did, bool value) {
    if (!listed(d.keeper().devices, did)) return fail(ErrorKind::invalid, not_a_key(did));
    TRY(edit_keeper(d, [&](keeper::Keeper& k) {
        if (const auto note = k.notes.find(std::string(did)); note != k.notes.end()) note->second.auto_key = value;
    }));
    // Reached only when the edit went through: TRY returns before it otherwise, and nobody is told
    // of a change.
    tell_changed(d, "devices", std::nullopt);
    return {};
}

Result<void> move_authentication(Daemon& d, std::string_view did, std::string_view device) {
    (void)ensure_hardware(d);
    // Copied after ensure_hardware has run, so that the check below sees the records as that call
    // left them.
    const keeper::Keeper copy = d.keeper();
    // The device is checked before the did, so when both are unknown the answer is "no device".
    if (std::ranges::find(copy.hardware, device, &keeper::Device::id) == copy.hardware.end())
        return fail(ErrorKind::not_found, "no device " + std::string(device));
    if (!listed(d.keeper().devices, did)) return fail(ErrorKind::invalid, not_a_key(did));
    // The clock gives milliseconds while notes hold seconds: 1,700,000,999 ms becomes 1,700,000 s.
    const std::uint64_t now = d.env().now_ms() / 1000;
    TRY(edit_keeper(d, [&](keeper::Keeper& k) {
        // A listed did may have no note yet. It gets one first seen now, because the filing is
        // kept in the note.
        auto note = k.notes.find(std::string(did));
        if (note == k.notes.end()) {
            keeper::Note made;
            made.first_seen = now;
            made.last_seen = now;
            note = k.notes.emplace(std::string(did), std::move(made)).first;
        }
        note->second.device = std::string(device);
        // Gathered after the new filing is set, so the target device counts as named and the old
        // one counts only if another note still names it.
        std::set<std::string, std::less<>> named;
        for (const auto& [who, n] : k.notes)
            if (n.device) named.insert(*n.device);
        // Drops the records that no note names, except a primary one. If key X alone named laptop
        // A and moves to B, A goes and B stays; had key Y named A too, both would stay.
        std::erase_if(k.hardware, [&](const keeper::Device& row) { return !row.primary && !named.contains(row.id); });
    }));
    tell_changed(d, "devices", std::nullopt);
    return {};
}

// Works from its arguments alone, the time included, and keeps the order of the records. An
// authentication filed under no device, or under one not among the records, appears nowhere in the
// result.
ordered_json devices_view_of(const std::vector<keeper::Device>& records, const std::vector<Authentication>& auths,
                             const DoorsSeen& doors, std::string_view this_id, std::uint64_t now,
                             std::string_view here, const keeper::About& about) {
    ordered_json out = ordered_json::array();
    for (const keeper::Device& record : records) {
        // Members in byte order of their names, the record's own included.
        std::map<std::string, ordered_json> members;
        const ordered_json fields = record.serialize();
        for (auto it = fields.begin(); it != fields.end(); ++it) members[it.key()] = *it;
        ordered_json filed = ordered_json::array();
        std::optional<std::uint64_t> seen;
        for (const Authentication& a : auths) {
            // An empty optional never equals an id, so unfiled authentications are skipped here as
            // well.
            if (a.device != record.id) continue;
            filed.push_back(a.to_json());
            if (a.seen) seen = std::max(seen.value_or(0), *a.seen);
        }
        // The device answering is seen now by definition, whatever its doors say. For another
        // device the latest time wins: keys seen at 100 and 250 and its own door at 180 give 250.
        if (record.id == this_id) {
            seen = now;
        } else if (const auto door = doors.find(record.id); door != doors.end()) {
            seen = std::max(seen.value_or(0), door->second.second);
        }
        members["authentications"] = std::move(filed);
        members["seen"] = or_null(seen);
        // Seen within the last 70 minutes (no overflow near the top of the range).
        members["online"] = seen.has_value() && (*seen >= now || now - *seen <= k_online_secs);
        // Only a primary record carries the daemon's own did and machine description.
        if (record.primary) {
            ordered_json daemon = ordered_json::object();
            daemon["about"] = about.serialize();
            daemon["did"] = here;
            members["daemon"] = std::move(daemon);
        }
        // The map has sorted the names, and filling an insertion-ordered object from it carries
        // that order into the JSON.
        ordered_json object = ordered_json::object();
        for (auto& [name, value] : members) object[name] = std::move(value);
        out.push_back(std::move(object));
    }
    return out;
}

// The doors are read once and handed to both steps, so a key's seen time and its device's come
// from the same reading.
ordered_json devices_view(Daemon& d) {
    const DoorsSeen doors = device_doors(d);
    const auto auths = authentications_with(d, doors);
    const std::uint64_t now = d.env().now_ms() / 1000;
    const keeper::Device mine = this_device(d);
    const auto records = hardware(d);
    return devices_view_of(records, auths, doors, mine.id, now, device_did(d), keeper::About::this_machine());
}

}  // namespace tarnwick::daemon
