/*
 * Writes members, owners, settings, links and path-bound rows through `write_row` and its kin, and
 * brings a space's record, roster and gate into line with what its row log then says. `apply_row`
 * picks the cheaper of two ways: a member or owner row goes through `apply_roster`, any other
 * through the settings alone, and both end in `apply_settings`. What is needed from the log is
 * copied out under its lock, and rows are written only after that lock is released.
 * `apply_cap_row` works in both directions, taking the link key from its row and writing the row
 * back wider when members lack a copy.
 */
#include "daemon/rows/members.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/rows/take_back.hpp"
#include "daemon/runtime.hpp"
#include "daemon/rows/watcher.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/views.hpp"
#include "door/live_space.hpp"
#include "rows/roster.hpp"
#include "rows/row_readers.hpp"
#include "rows/sealed_rows.hpp"
#include "rows/settings_rows.hpp"
#include "substrate/record_error.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_owner_only = "only an Owner can make an Owner";
constexpr std::string_view k_pin = "settings/pinfile/";
constexpr std::string_view k_place = "settings/place/file/";

// An identity without the prefix comes back unchanged.
std::string without_did_prefix(std::string_view did) {
    std::string_view rest = did;
    if (rest.starts_with(roles::k_did_prefix)) rest.remove_prefix(roles::k_did_prefix.size());
    return std::string(rest);
}

// What a removed member changed here after their removal goes, off the
// caller's thread: every shelf of the space is rewritten.
void take_back_soon(Daemon& d, std::string_view address) {
    // The work can outlive the call, so it owns the address and holds the daemon weakly; a daemon
    // that is gone means there is nothing to do.
    const auto work = [weak = d.me(), address = std::string(address)] {
        const auto daemon = weak.lock();
        if (!daemon) return;
        if (auto taken = take_back_removed(*daemon, address); !taken)
            std::cerr << "sync " << address << ": taking back a removed member's changes: " << taken.error().message
                      << '\n';
    };
    if (Runtime* runtime = Runtime::current()) return runtime->blocking(work);
    // With no runtime on this thread the work runs right here, and the caller waits for it.
    work();
}

}  // namespace

Result<roles::MemberList> put_member(Daemon& d, std::string_view address, const roles::Member& member, bool tell) {
    const std::string& did = member.did;
    // The length test refuses the bare prefix, and what follows the prefix must decode as a key.
    // This comes before any write because the identity becomes part of the row's key.
    if (did.size() <= roles::k_did_prefix.size() || !did.starts_with(roles::k_did_prefix) ||
        !hail::record::decode_pk(std::string_view(did).substr(roles::k_did_prefix.size())))
        return fail(ErrorKind::invalid, "not a did:dht DID: " + did);
    // An owner gets no "member/" row from here. The name in the owner row comes from the roster
    // entry, not from `member.name`, and `tell` plays no part.
    if (member.role == roles::Role::owner) {
        TRY(make_owner(d, address, did));
        return space_members(d, address);
    }
    const std::string key = "member/" + did;
    const auto rows = TRY(cells(d, address, key));
    // Must be read before the write below, after which the row would exist in any case. A row
    // without a value counts as new, so someone removed and added again is told again.
    const bool is_new = std::none_of(rows.begin(), rows.end(), [&](const store::Op& op) { return op.key == key && op.value; });
    ordered_json value = ordered_json::object();
    value["name"] = member.name;
    value["role"] = roles::to_string(member.role);
    TRY(write_row(d, address, key, value.dump()));
    // The row is already written, so a failure to tell the member is only reported and the call
    // still succeeds.
    if (tell && is_new)
        if (auto told = tell_member(d, address, did, member.role); !told)
            std::cerr << address << ": telling " << did << ": " << told.error().message << "\n";
    tell_changed(d, "spaces", std::nullopt);
    return space_members(d, address);
}

Result<void> make_owner(Daemon& d, std::string_view address, std::string_view did) {
    const auto record_key = TRY(record_key_of(d, address));
    if (!record_key || !is_owner(d, address)) return fail(ErrorKind::forbidden, std::string(k_owner_only));
    const roles::MemberList roster = space_members(d, address);
    const roles::Member* entry = roster.role_of(did);
    // Tested before the admin rule, which an existing owner would fail; making an owner twice thus
    // succeeds and writes nothing.
    if (entry && entry->role == roles::Role::owner) return {};
    if (!entry || entry->role != roles::Role::admin)
        return fail(ErrorKind::forbidden, "only a Manager can be made an Owner");
    const std::string key = roles::owner_row_key(did);
    // The string given to the sealing beside the record key is the same one the row is stored
    // under; the two must stay equal.
    auto sealed = hail::delegation::seal_to(without_did_prefix(did), record_key->bytes().view(), as_bytes(key));
    if (!sealed) return std::unexpected(Error(sealed.error()));
    ordered_json value = ordered_json::object();
    value["did"] = std::string(did);
    value["key"] = base64url_encode(*sealed);
    value["name"] = entry->name;
    return put_owner_row(d, address, key, *record_key, value.dump());
}

Result<void> write_settings(Daemon& d, std::string_view address,
                            const std::vector<std::pair<std::string, std::string>>& rows) {
    for (const auto& [key, value] : rows) TRY(space::check_setting(key, value));
    bool drawing = false;
    bool hours = false;
    for (const auto& [key, value] : rows) {
        // Both flags only ever turn on, so one matching row anywhere in the batch is enough,
        // whatever follows it.
        drawing = drawing || key == space::k_setting_renderer || key == space::k_setting_kept_layout;
        hours = hours || key == space::k_setting_hours;
    }
    for (const auto& [key, value] : rows) TRY(write_row(d, address, key, value));
    // Comes before the reopening below, so that the record already has the new hours when the
    // space is opened again.
    TRY(mirror_settings(d, address));
    if (drawing) apply_renderer(d, address);
    else tell_changed(d, "spaces", std::nullopt);
    // New hours reach the published record only when the space is opened
    // again.
    if (!hours) return {};
    const KeptSpace kept = TRY(space_any(d, address));
    // A copy of someone else's space is not reopened, and a space that is not live here has
    // nothing to reopen.
    if (!kept.record.replica && live_space(d, address)) TRY(reopen(d, address));
    return {};
}

Result<json> set_settings(Daemon& d, std::string_view address,
                          const std::vector<std::pair<std::string, std::string>>& rows) {
    TRY(write_settings(d, address, rows));
    return space_info(d, address);
}

Result<void> mirror_settings(Daemon& d, std::string_view address) {
    const space::Settings settings = from_log(d, address, [](const store::Store& rows) { return space::settings_in(rows); });
    // A live space holds its record in memory, so the change goes through `apply_settings`, which
    // updates that record and its gate together; otherwise the kept record is edited.
    if (auto live = live_space(d, address)) {
        apply_settings(d, *live, settings);
        return {};
    }
    TRY(edit_space(d, address, [&settings](space::Space& record) { return record.take_settings(settings); }));
    return {};
}

// The record lock is held to the end, past the live record's own write lock, so two callers cannot
// hand their records to the gate in the opposite order to their changes. A failed save is only
// reported: the live record and the gate still take the new settings.
void apply_settings(Daemon& d, door::LiveSpace& live, const space::Settings& settings) {
    std::lock_guard lock(d.record_lock());
    const space::Space record = live.space.write([&](space::Space& held) {
        if (held.take_settings(settings))
            if (auto saved = held.save(live.folder, d.env()); !saved)
                std::cerr << live.address << ": space.json: " << saved.error().message << "\n";
        return held;
    });
    gate_on(live, record);
}

void apply_roster(Daemon& d, door::LiveSpace& live) {
    roles::MemberList roster;
    roles::Removals removals;
    space::Settings settings;
    std::vector<std::string> unread;
    {
        // Roster, removals and settings are read under one hold of the log's lock, so they
        // describe the same state of the rows. The lock ends with this block, before anything is
        // reported or applied.
        auto rows = live.rows->lock();
        roster = roles::roster_of(*rows, live.address);
        removals = roles::others_removed(roles::removals_in(*rows, live.address), d.user_did());
        settings = space::settings_in(*rows);
        for (const auto& op : rows->list("member/"))
            if (!roles::member_from_row(op.key, op.value)) unread.emplace_back(op.key);
    }
    for (const auto& key : unread) say_once(d, live.address, "the row " + key + " does not read as a member");
    live.access->roster.write([&roster](roles::MemberList& held) { held = std::move(roster); });
    // Tells whether some removal is new or has changed, and replaces the held set either way. With
    // {a:5} held, {a:5, b:7} and {a:6} are news, while {a:5} or an empty set is not.
    const bool removed = live.access->removals.write([&removals](roles::Removals& held) {
        const bool fresh = std::ranges::any_of(removals, [&](const auto& entry) {
            const auto it = held.find(entry.first);
            return it == held.end() || it->second != entry.second;
        });
        held = removals;
        return fresh;
    });
    // Taking back rewrites every shelf, so it starts only on news; reading an unchanged roster
    // again does not repeat it. By now the live space already has the new roster and removals.
    if (removed) take_back_soon(d, live.address);
    apply_settings(d, live, settings);
}

void apply_row(Daemon& d, door::LiveSpace& live, std::string_view key) {
    if (key.starts_with(roles::k_member_prefix) || roles::is_owner_key(key)) return apply_roster(d, live);
    // Checking the owners' signatures again is most of a roster's reading.
    const space::Settings settings = [&] {
        // The log's lock ends with this lambda, so `apply_settings` takes the record lock without
        // holding it.
        auto rows = live.rows->lock();
        return space::settings_in(*rows);
    }();
    apply_settings(d, live, settings);
}

void apply_cap_row(Daemon& d, std::string_view address) {
    const auto identity = identity_key(d);
    if (!identity) return;
    std::optional<space::CapRow> row;
    roles::MemberList roster;
    const std::string at(address);
    bool unread = false;
    with_row_log(d, address, [&](const store::Store& rows) {
        row = space::cap_row_in(rows);
        // Tells a row that has a value but does not parse, which is reported, from a row that is
        // absent or deleted, which is passed over quietly.
        if (row) roster = roles::roster_of(rows, at);
        else if (auto stored = rows.get("settings/cap"); stored && stored->value) unread = true;
    });
    if (unread) return say_once(d, address, "the row settings/cap does not read");
    if (!row) return;
    const std::string me = d.user_did();
    // No copy was sealed to this person, so there is nothing to open, and without the key none can
    // be sealed for others either.
    if (!row->keys.contains(me)) return;
    const auto key = space::open_cap_key(*row, me, *identity);
    if (!key) return say_once(d, address, "the link key of generation " + std::to_string(row->n) + " does not open here");

    auto current = space_cap(d, address);
    // Applying the same row again finds the key already held, so it is neither taken a second time
    // nor told to the other devices. The step below still runs, since members may have joined
    // since.
    if (!current || !(*current == *key)) {
        if (auto taken = take_cap(d, address, *key); !taken)
            std::cerr << address << ": the link key: " << taken.error().message << "\n";
        else
            tell_my_devices(d);
    }

    std::vector<std::string> missed;
    // The second test keeps a member listed twice in the roster from being sealed to twice.
    for (const auto& member : roster.members)
        if (!row->keys.contains(member.did) &&
            std::find(missed.begin(), missed.end(), member.did) == missed.end())
            missed.push_back(member.did);
    const roles::Member* mine = roster.role_of(me);
    // Someone outside the roster or no higher than viewer leaves the row alone. The test for an
    // empty list is what brings this to rest: once the wider row is in place, the next pass finds
    // nobody missed and writes nothing.
    if (!mine || mine->role <= roles::Role::viewer || missed.empty()) return;
    auto sealed = seal_cap(*key, row->n, missed);
    if (!sealed) {
        std::cerr << address << ": the link key: " << sealed.error().message << "\n";
        return;
    }
    // Keeps the generation and the existing copies and only adds to them, unlike `rotate`, which
    // makes a new key under the next number. With n = 4, copies for A and B and a roster of A, B
    // and C, the row written is still n = 4, now with copies for A, B and C.
    space::CapRow wider = *row;
    for (auto& [did, text] : *sealed) wider.keys[did] = std::move(text);
    if (auto written = write_row(d, address, "settings/cap", wider.to_text()); !written)
        std::cerr << address << ": the link key for a member it missed: " << written.error().message << "\n";
}

Result<void> note_link(Daemon& d, std::string_view address, std::string_view name,
                       const std::optional<space::Link>& link) {
    const std::string key = "link/" + std::string(name);
    if (link) {
        TRY(write_row(d, address, key, link->to_text()));
    } else {
        // Returning here also skips the "spaces" notice below, as nothing changed.
        if (!links_of(d, address).contains(std::string(name))) return {};
        TRY(write_row(d, address, key, std::nullopt));
    }
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

Result<void> move_path_rows(Daemon& d, std::string_view address, std::string_view from,
                            std::optional<std::string_view> to) {
    if (from.empty()) return {};
    // One matching row, copied out of the log so that it can be used after the log's lock is gone.
    // `prefix` may stay a view because it points at one of the constants above.
    struct Bound {
        std::string_view prefix;
        std::string rest;
        std::string value;
    };
    std::vector<Bound> bound;
    with_row_log(d, address, [&](const store::Store& rows) {
        for (const std::string_view prefix : {k_pin, k_place})
            for (const auto& op : rows.list(prefix)) {
                if (!op.value) continue;
                const std::string_view rest = op.key.substr(prefix.size());
                // The slash test keeps out neighbours that merely begin alike: for `from` "a/b",
                // the path "a/b/c" is below it and "a/bc" is not. The size test comes first so
                // that the index stays inside `rest`.
                const bool under = rest.size() > from.size() && rest.starts_with(from) && rest[from.size()] == '/';
                if (rest == from || under) bound.push_back({prefix, std::string(rest), std::string(*op.value)});
            }
    });
    for (const auto& row : bound) {
        // The old row goes before the new one is written. If `to` equals `from`, the value is put
        // back from the copy; the other order would end with the row deleted.
        TRY(write_row(d, address, std::string(row.prefix) + row.rest, std::nullopt));
        // The part after `from` is kept as it is: moving "a/b" to "x" turns
        // "settings/pinfile/a/b/c" into "settings/pinfile/x/c", and a row for "a/b" itself, with
        // nothing left over, into "settings/pinfile/x".
        if (to)
            TRY(write_row(d, address, std::string(row.prefix) + std::string(*to) + row.rest.substr(from.size()),
                          row.value));
    }
    return {};
}

}  // namespace tarnwick::daemon
