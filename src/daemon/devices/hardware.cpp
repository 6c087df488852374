// The keeper's hardware records and the notes on the identities met.

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/keeper.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {

namespace {

constexpr std::size_t k_name_chars = 64;

// At most one primary record is ever added: `ensure_hardware` asks this on a copy and once more
// inside the edit that inserts.
bool has_primary(const keeper::Keeper& k) {
    return std::ranges::any_of(k.hardware, [](const keeper::Device& row) { return row.primary; });
}

bool has_id(const keeper::Keeper& k, std::string_view id) {
    return std::ranges::any_of(k.hardware, [&](const keeper::Device& row) { return row.id == id; });
}

// Record ids for machines are bare addresses while notes are keyed by the full identity, so this
// bridges the two. Repeated prefixes all go: "did:dht:did:dht:abc" and "abc" both give "abc". A
// "#" part, if there is one, stays.
std::string_view without_did_prefixes(std::string_view did) {
    while (did.starts_with(k_did_dht)) did.remove_prefix(k_did_dht.size());
    return did;
}

// The reference points into `k.notes`, so it is good only while that keeper lives and the note
// stays. `first_seen` is set on creation alone; an existing note keeps its own, and `last_seen` is
// left to the caller.
keeper::Note& note_for(keeper::Keeper& k, std::string_view did, std::uint64_t now) {
    auto found = k.notes.find(std::string(did));
    if (found != k.notes.end()) return found->second;
    keeper::Note fresh;
    fresh.first_seen = now;
    return k.notes.emplace(std::string(did), std::move(fresh)).first->second;
}

}  // namespace

Result<void> ensure_hardware(Daemon& d) {
    const keeper::Keeper copy = d.keeper();
    if (has_primary(copy)) {
        std::optional<std::string> key;
        if (home(d)) key = device_did(d);
        // Tried on a throwaway copy first, so that a call which would rename nothing costs no
        // save. This matters because nearly every function here starts with this check.
        keeper::Keeper trial = copy;
        if (!trial.name_hardware_by_key(key)) return {};
        return edit_keeper(d, [&](keeper::Keeper& k) { k.name_hardware_by_key(key); });
    }
    keeper::Device mine = keeper::Device::fresh(keeper::About::this_machine());
    mine.id = device_did(d);
    mine.primary = true;
    // Two first calls may both get here: the one that saves second finds
    // the record the first made and adds none.
    return edit_keeper(d, [&](keeper::Keeper& k) {
        if (!has_primary(k)) k.hardware.insert(k.hardware.begin(), mine);
    });
}

// A failed save is not reported here; the list is then whatever the keeper holds, which may be
// empty.
std::vector<keeper::Device> hardware(Daemon& d) {
    (void)ensure_hardware(d);
    return d.keeper().hardware;
}

keeper::Device this_device(Daemon& d) {
    (void)ensure_hardware(d);
    // One copy serves both lookups, so the note and the records are from the same moment.
    const keeper::Keeper k = d.keeper();
    const auto note = k.notes.find(std::string(k_did_dht) + device_did(d));
    if (note != k.notes.end() && note->second.device) {
        // A note can name a record that is no longer in the list; the search then falls through to
        // the primary one.
        const auto named = std::ranges::find(k.hardware, *note->second.device, &keeper::Device::id);
        if (named != k.hardware.end()) return *named;
    }
    const auto primary = std::ranges::find_if(k.hardware, [](const keeper::Device& row) { return row.primary; });
    if (primary != k.hardware.end()) return *primary;
    return keeper::Device{};
}

Result<keeper::Device> new_device(Daemon& d, std::string_view name, std::string_view kind) {
    (void)ensure_hardware(d);
    keeper::About about;
    about.kind = std::string(kind);
    TRY(about.check());
    keeper::Device made = keeper::Device::fresh(about);
    // Trimming comes before the length test, so a name made only of spaces counts as empty and is
    // refused, and outer spaces do not use up the limit.
    const std::string trimmed(trim_unicode_space(name));
    if (trimmed.empty() || utf8_count(trimmed) > k_name_chars)
        return fail(ErrorKind::invalid, "a device name is one to 64 characters");
    made.name = trimmed;
    TRY(edit_keeper(d, [&](keeper::Keeper& k) { k.hardware.push_back(made); }));
    tell_changed(d, "devices", std::nullopt);
    return made;
}

Result<keeper::Device> set_device(Daemon& d, std::string_view id, const keeper::DevicePatch& patch) {
    (void)ensure_hardware(d);
    // Decided on a copy: a refused patch or an unknown id saves nothing.
    const keeper::Keeper copy = d.keeper();
    const auto found = std::ranges::find(copy.hardware, id, &keeper::Device::id);
    if (found == copy.hardware.end()) return fail(ErrorKind::not_found, "no device " + std::string(id));
    // The patch runs on this copy first, to learn whether it is accepted and whether it alters the
    // record at all.
    keeper::Device changed = *found;
    TRY(changed.patch(patch));
    if (changed != *found) {
        // The row is looked up and patched again because the keeper may have changed since the
        // copy was taken. Writing the patched copy back instead would undo another caller's change
        // to the same record.
        TRY(edit_keeper(d, [&](keeper::Keeper& k) {
            const auto row = std::ranges::find(k.hardware, id, &keeper::Device::id);
            if (row == k.hardware.end()) return;  // gone since the copy: nothing to change
            (void)row->patch(patch);
            changed = *row;
        }));
    }
    tell_changed(d, "devices", std::nullopt);
    return changed;
}

Result<void> note_device_on(Daemon& d, std::string_view did, const keeper::About& about, bool mine,
                            const std::optional<std::string>& device) {
    return note_device_on(d, did, about, mine, device, false);
}

Result<void> note_device_on(Daemon& d, std::string_view did, const keeper::About& about, bool mine,
                            const std::optional<std::string>& device, bool enrol) {
    TRY(about.check());
    TRY(ensure_hardware(d));
    // Read once, so that a note made by this call has equal `first_seen` and `last_seen`.
    const std::uint64_t now = now_secs(d);
    return edit_keeper(d, [&](keeper::Keeper& k) {
        // One save for the note and the roster: a failed save leaves neither.
        if (enrol && std::ranges::find(k.devices, did) == k.devices.end()) k.devices.emplace_back(did);
        // The record is chosen inside the edit, against the keeper being saved, so the id put in
        // the note belongs to a record present in that same save.
        std::optional<std::string> chosen;
        if (device && has_id(k, *device)) {
            chosen = *device;
        } else if (!device) {
            const auto note = k.notes.find(std::string(did));
            if (note != k.notes.end() && note->second.device && has_id(k, *note->second.device))
                chosen = *note->second.device;
        }
        if (!chosen) {
            keeper::Device made = keeper::Device::fresh(about);
            // The address as id is what lets `seen` recognise a machine with its own record and
            // leave it out of the sign-ins.
            if (about.daemon) made.id = std::string(without_did_prefixes(did));
            // The id is copied out before the next line moves `made` away.
            chosen = made.id;
            k.hardware.push_back(std::move(made));
        }
        keeper::Note& note = note_for(k, did, now);
        // Only a description from a computer running this program sets `mine`; any other leaves
        // the note's value as it was.
        if (about.daemon) note.mine = mine;
        note.about = about;
        note.last_seen = now;
        note.device = chosen;
    });
}

void seen(Daemon& d, std::string_view did) {
    const std::uint64_t now = now_secs(d);
    const keeper::Keeper copy = d.keeper();
    const auto note = copy.notes.find(std::string(did));
    // With `last_seen` at 1000, calls up to 1059 are dropped and 1060 passes. The sum stands on
    // the left side's opposite so that a clock set back cannot wrap an unsigned subtraction; such
    // calls are dropped until the clock catches up. Returning here also limits the sign-in below.
    if (note != copy.notes.end() && now < note->second.last_seen + k_seen_every_secs) return;
    if (!has_id(copy, without_did_prefixes(did))) note_signin(d, did, k_signin_own_device);
    // A note for the device list; the other devices are not told of it.
    (void)edit_keeper_quietly(d, [&](keeper::Keeper& k) { note_for(k, did, now).last_seen = now; });
}

}  // namespace tarnwick::daemon
