/*
 * Brings the kept copy of a space level with one door, in an order the later steps rely on.
 * sync_from builds the ask from local state, opens through open_keeping, and writes the tier and
 * role the door's view gives into the record. It then exchanges the operations of the rows and
 * file rows, and after them the other stores, from inside file_step. What is derived from the copy
 * is refreshed last, from the merged rows. A step under TRY ends the exchange and leaves earlier
 * writes in place; failures of most follow-ups are only printed. The helpers above it check keys
 * and delegations before they reach the vault.
 */
#include "daemon/sync/full_exchange.hpp"

#include <iostream>
#include <limits>
#include <utility>

#include "daemon/caches.hpp"
#include "daemon/chats/chats.hpp"
#include "daemon/console.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/published/published.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/sync/exchange_helpers.hpp"
#include "daemon/sync/exchange_rules.hpp"
#include "daemon/sync/exchange_cards.hpp"
#include "daemon/sync/file_step.hpp"
#include "daemon/sync/kept_sign_ins.hpp"
#include "daemon/sync/turns.hpp"
#include "door/signers.hpp"
#include "model/identity_mark.hpp"
#include "model/roles.hpp"
#include "rows/roster.hpp"
#include "rows/row_readers.hpp"
#include "rows/settings_rows.hpp"
#include "store/walk.hpp"
#include "vault/boot_file.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;
namespace ss = store::sync;

// sync_from compares the result with the status kept from the exchange before. A field that
// differs each time, such as synced_at, would make an exchange that moved nothing look like a
// change and send the notice.
store::sync::Status kept_status(store::sync::Status status) {
    status.lapsed = 0;
    status.synced_at = 0;
    status.via.clear();
    status.ways.clear();
    status.tallies.clear();
    status.fetched = 0;
    status.pushed = 0;
    return status;
}

namespace {

// The caller's prefix brings its own separator, as in "chats: ", or is empty.
void exchange_said(std::string_view address, std::string_view what, const Error& e) {
    std::cerr << "replica " << address << ": " << what << e.message << '\n';
}
// A follow-up's failure is said; the exchange stands.
void unless_done(std::string_view address, std::string_view what, const Result<void>& done) {
    if (!done) exchange_said(address, what, done.error());
}

// Cuts the eight characters of the prefix, so "did:dht:abc" gives "abc"; other text comes back
// whole. The result is a view into the argument and must not outlive it.
std::string_view person_address(std::string_view did) {
    return did.starts_with("did:dht:") ? did.substr(8) : did;
}

// A renewed delegation goes to the vault and the boot file only when it is
// this device's under the person's identity, holds now, and outlasts the
// one kept.
void keep_renewed(Daemon& d, std::string_view address, std::string_view text) {
    // Read once, so that the check and the boot file judge the delegation by the same moment.
    const std::uint64_t now = clock::now_secs();
    const auto checked = boot::check_delegation(text, device_key(d).address(), person_address(d.user_did()), now);
    if (!checked) {
        std::cerr << address << ": the renewed delegation could not be kept: " << checked.error().message << '\n';
        return;
    }
    // A lambda, so that TRY and the early return leave only this step and both failures end in the
    // one message below.
    auto kept = [&]() -> Result<void> {
        {
            // The comparison and the put share one hold of the lock, so no other holder can store
            // a delegation between them. The block ends before the boot file is written.
            std::lock_guard lock(d.vault_lock());
            const auto held = d.vault().get_str("delegation");
            const auto fresh = boot::expires_of(text);
            const auto old = held ? boot::expires_of(*held) : std::nullopt;
            // An equal expiry does not count as newer: with 1000 kept, 1000 is dropped and 1001 is
            // stored. With nothing kept, or no expiry to read from it, the new one is stored.
            // Returning here leaves the boot file alone too.
            if (old && (!fresh || *fresh <= *old)) return {};
            TRY(d.vault().put("delegation", as_bytes(text)));
        }
        return boot::keep_delegation(d.dir(), text, now);
    }();
    if (!kept) std::cerr << address << ": the renewed delegation could not be kept: " << kept.error().message << '\n';
}

// The record key only when none is held and it is the space's own; each
// seat key only when it is the seat's the space names and differs from the
// one held.
Result<void> keep_keys(Daemon& d, std::string_view address, const space::Space& record, bool record_key_held,
                       const peer::KeyCurrent& keys) {
    // The seats' addresses are looked up before the vault's lock is taken, in the order of
    // keys.seats, so that one index serves both lists below.
    std::vector<std::pair<std::string, std::optional<std::string>>> seats;
    for (const auto& [id, key] : keys.seats) seats.emplace_back(id, session_address_of(d, record, id));
    std::lock_guard lock(d.vault_lock());
    // A record key that fails the check is said and dropped, and the seat keys are still looked
    // at.
    if (!record_key_held) {
        if (files::is_record_key(keys.key.view(), address))
            TRY(d.vault().put("record_key/" + std::string(address), ByteView(keys.key.data(), 32)));
        else
            say_once(d, address, "a door handed over a record key that is not the space's");
    }
    for (std::size_t i = 0; i < keys.seats.size(); ++i) {
        const auto& [id, key] = keys.seats[i];
        // One wrong seat key is skipped without giving up the seats after it.
        if (!files::is_seat_key(key.view(), seats[i].second)) {
            say_once(d, address, "a door handed over a key that is not seat " + id + "'s");
            continue;
        }
        const std::string name = "seat_key/" + std::string(address) + "/" + id;
        const auto held = d.vault().get(name);
        // The size is tested first so that the comparison never reads past a shorter value. An
        // equal key is not written again.
        if (held && held->size() == 32 && std::equal(held->data(), held->data() + 32, key.data())) continue;
        TRY(d.vault().put(name, ByteView(key.data(), 32)));
    }
    return {};
}

// Takes the person from "<person>#<device>". A name without '#' is taken whole, since substr then
// runs to the end, so the caller passes the door row name found by door_row_name and not the bare
// device key.
bool owners_door(Daemon& d, std::string_view address, const std::optional<std::string>& device) {
    if (!device) return false;
    const std::string person = device->substr(0, device->find('#'));
    const auto owners =
        from_log(d, address, [&](const store::Store& rows) { return roles::owners_in(rows, address); });
    for (const auto& o : owners)
        if (roles::trim_identity(o.did) == roles::trim_identity(person)) return true;
    return false;
}

// The ways of a space name a door by its device key alone, its door rows
// by "<person>#<device>": the row of the person's own device of that key
// first, else any row for it, else the name as given.
std::optional<std::string> door_row_name(Daemon& d, std::string_view address, const std::optional<std::string>& device,
                                         std::string_view person) {
    // A name with '#' already has the form of a row id, and no device stays none; neither needs
    // the rows.
    if (!device || device->find('#') != std::string::npos) return device;
    return from_log(d, address, [&](const store::Store& rows) -> std::optional<std::string> {
        std::optional<std::string> any;
        for (const auto& [id, door] : space::doors_in(rows)) {
            const auto parts = space::device_parts(id);
            if (!parts || parts->second != *device) continue;
            // With rows "bob#K" and "ann#K" and the person ann, device K gives "ann#K" whatever
            // the row order. Without ann's row it gives "bob#K", and with no row for K it stays
            // "K".
            if (parts->first == person) return id;
            if (!any) any = id;
        }
        return any ? any : device;
    });
}

}  // namespace

Result<Exchanged> sync_from(Daemon& d, std::string_view address_view, std::string_view way,
                            const std::optional<std::string>& device, ExchangeSteps& steps) {
    const std::string address(address_view);
    // Preparation.
    const KeptSpace copy = TRY(replica_dir(d, address));
    const fs::path folder = copy.folder;
    // Held to the end, where its applied files and its error are set against the state after the
    // exchange.
    const auto start = ss::State::shared_when_kept(folder, d.env());
    const space::Space start_record = copy.record;
    const Signer mine = signer(d);
    auto caps = TRY(hail_caps(d, address));
    // The fields are given by position, so this list must follow the order in which OpeningAsk
    // takes them.
    OpeningAsk ask{std::string(way), address, std::move(caps),
                   peer::Signer{mine.did, mine.delegation, mine.key}, std::nullopt, {}, false, false, false,
                   d.user_did(), door_row_name(d, address, device, d.user_did()), std::nullopt, std::nullopt};
    const std::string label = mark::of_did(ask.person);
    const auto held_key = record_key_of(d, address);
    // A key that could not be read counts as not held, just as one that is absent.
    ask.record_key_held = held_key && held_key->has_value();
    const std::string owner_key = roles::owner_row_key(ask.person);
    // An operation without a value is a removal. The flag is therefore set for an owner row that
    // was taken away, and not for one that was never written.
    ask.owner_row_removed = from_log(d, address, [&](const store::Store& rows) {
        for (const auto& op : rows.latest(owner_key))
            if (op.key == owner_key && !op.value) return true;
        return false;
    });
    if (auto again = replica_dir(d, address))
        for (auto& [id, key] : seat_keys_of(d, again->record)) ask.seat_ids.insert(id);
    const bool kept_on_demand = on_demand(d, address);
    if (auto card = own_card_offer(d)) {
        ask.card = std::move(card->first);
        ask.card_photo = std::move(card->second);
    }
    // A device signing under a delegation short of the whole identity is
    // handed no key by any door: asking would only be refused.
    ask.key_settled = !door::holds_identity(ask.person, mine.did, mine.delegation);

    // Sign-in and what it brings.
    const Opened in = TRY(open_keeping(d.caches().sign_ins, steps, ask));
    if (in.delegation && d.is_device()) keep_renewed(d, address, *in.delegation);
    // A vault failure here ends the exchange, while a renewed delegation that cannot be kept is
    // only said.
    if (in.current) TRY(keep_keys(d, address, copy.record, ask.record_key_held, *in.current));
    DoorAt door{ask.way, address, in.key, in.token, ask.person, device};
    door.own = own_device(ask.device, ask.person);
    // The stores keep the door's marks under the name its door row gives,
    // never under what the door says of itself.
    const std::string peer = peer_key(device, ask.way);
    // The view is const here, and indexing a const json by an absent key is undefined, so the key
    // is looked for first. Without it the people are a null json.
    const json people = in.view.is_object() && in.view.contains("people") ? in.view["people"] : json();
    const space::Tier tier_now = copy.record.replica ? copy.record.replica->tier : space::Tier::members;
    const auto settings_tier = from_log(d, address, [](const store::Store& rows) { return space::settings_in(rows); }).tier;
    // The decision takes in the door's view, the tier in the record, whether the door belongs to
    // an owner, and the tier in the settings rows as they stand before this exchange's operations
    // are merged.
    if (const auto tier = files::tier_to_take(in.view, tier_now, owners_door(d, address, ask.device), settings_tier))
        TRY(edit_space(d, address, [&](space::Space& s) {
            if (!s.replica) return false;
            s.replica->tier = *tier;
            return true;
        }));
    const roles::Role role = files::view_role(in.view);
    const bool may_write = role > roles::Role::viewer;
    if (copy.record.replica && copy.record.replica->role != role)
        TRY(edit_space(d, address, [&](space::Space& s) {
            // Tested again on the record being edited, which may have changed since the copy was
            // loaded at the start.
            if (!s.replica || s.replica->role == role) return false;
            s.replica->role = role;
            return true;
        }));
    const auto live = live_space(d, address);

    // The rows and the file rows.
    const auto rows = TRY(hold(d, live, folder, door::Shelf{door::Shelf::Rows{}}));
    const auto file_rows = TRY(hold(d, live, folder, door::Shelf{door::Shelf::Table{"_files"}}));
    DoorMarks door_marks;
    // The rows go before the other steps because those use what comes back: the writes, removals,
    // links and wanted files in ops, and the marks the door gave.
    const OpsDone ops = TRY(steps.operations({{"", rows}, {"_files", file_rows}}, door, door_marks));
    // The lambda returns by value, so this is a copy of the marks as they stand after the
    // operations.
    const auto marks_sent = door_marks.with([](auto& m) { return m; });
    // A removal that came with the rows takes back what its member changed
    // after it, before the files are brought level.
    if (!ops.removals.empty())
        if (auto taken = take_back_removed(d, address); !taken)
            exchange_said(address, "taking back a removed member's changes: ", taken.error());
    bool ops_changed = ops.merged != 0;
    for (const auto& [shelf, n] : ops.sent) ops_changed = ops_changed || n != 0;

    // The second list.
    const Reconciled tables = TRY(reconcile_tables(d, address, folder));
    // Only the tables this returns are opened and exchanged. It weighs the door's marks against
    // those kept under the peer's name, which must therefore stay the same from one exchange to
    // the next.
    const auto moved =
        ss::tables_moved(folder, tables.tables, peer, marks_sent, ss::State::shared_when_kept(folder, d.env())->marks);
    std::vector<ShelfStore> second;
    for (const auto& t : moved) {
        auto table = TRY(hold(d, live, folder, door::Shelf{door::Shelf::Table{t}}));
        second.push_back({t, std::move(table)});
    }
    // Counted before the session stores and the file rows join the list: three moved tables and
    // two session stores make six entries, but the result reports three tables.
    const std::size_t table_count = second.size();
    // The stores of the sessions this person's devices run (named by
    // `own_session_ids`) are not part of the exchange yet.
    if (const auto home = home_address(d); home && *home == address)
        for (const auto& id : frame_stores_to_exchange(d, address)) {
            auto frame = TRY(frame_store(d, id));
            second.push_back({"d:" + id, opened(std::move(frame))});
        }
    // The file rows go again, last in the list. It is the same store that file_step gets as
    // step.files, so whatever it holds when step.shelves runs goes along.
    second.push_back({"_files", file_rows});

    // The files.
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
    if (!kept_on_demand) {
        const StorageState use = storage_state(d);
        // With a limit of 100 and 70 used, 30 is left; with 120 used it is 0. The test keeps the
        // unsigned subtraction from wrapping round to a huge allowance. A copy kept on demand
        // skips this and keeps the maximum.
        room = use.limit > use.used ? use.limit - use.used : 0;
    }
    files::StepIn step;
    step.folder = folder;
    step.filing_turn = filing_turn(d.turns(), address);
    step.files = file_rows;
    step.person = ask.person;
    step.label = label;
    step.links = ops.links;
    step.on_demand = kept_on_demand;
    step.may_send = may_write;
    // Both counters are behind shared pointers, so a copy of the step counts in the same place,
    // and the total fetched can be read below once file_step is done.
    step.allowance = std::make_shared<std::atomic<std::uint64_t>>(room);
    step.fetched = std::make_shared<std::atomic<std::uint64_t>>(0);
    step.wanted = ops.want;
    step.view = in.view;
    // The address is captured by value, so the callback does not lean on a local of this function.
    step.say = [at = std::string(address)](std::string_view line) {
        std::cerr << "sync " << at << ": " << line << '\n';
    };
    Tally shelves;
    const ShelvesAsk shelves_ask{folder, ops.writes, ops.seat_addresses, moved, tables.tables, false, ops.removals};
    // Captures locals by reference, so it must not be called after sync_from returns. The marks it
    // updates belong to the state file_step passes in, not to one loaded here.
    step.shelves = [&](ss::State& state) { return steps.shelves(second, door, shelves_ask, shelves, state.marks); };
    const auto file_door = steps.file_door(door);
    files::StepOut out = TRY(files::file_step(*file_door, step));
    // The state is loaded afresh, since start still holds the files applied before the exchange.
    if (ss::State::shared_when_kept(folder, d.env())->applied != start->applied) tell_pages(d, address, "files");
    storage_took(d, step.fetched->load());

    Exchanged done;
    done.status = std::move(out.status);
    done.sent = ops.sent;
    for (const auto& [shelf, n] : shelves.sent) done.sent[shelf] = n;
    // The sum of both rounds, so 4 from the operations and 3 from the other stores give 7;
    // mark_got below is told whether it is above zero.
    done.merged = ops.merged + shelves.merged;
    done.tables = table_count;

    // Afterwards.
    take_view_cards(d, address, people, door.way, door.key, door.token);
    if (live) {
        apply_roster(d, *live);
        serve_replica(d, address);
    }
    // Read again after both rounds, so that settings merged just now reach the record.
    const space::Settings settings =
        from_log(d, address, [](const store::Store& r) { return space::settings_in(r); });
    TRY(edit_space(d, address, [&](space::Space& s) {
        bool changed = s.take_settings(settings);
        // The name file_step brought back is a fallback: it is taken only when the settings rows
        // give no name, and an empty one never replaces the name held.
        if (!settings.name && !out.name.empty() && out.name != s.name) {
            s.name = out.name;
            changed = true;
        }
        return changed;
    }));
    if (auto opened_here = open_replica(d, address); !opened_here) exchange_said(address, "", opened_here.error());
    if (auto sessions = reconcile_sessions(d, address); !sessions)
        unless_done(address, "session rows: ", sessions);
    apply_published(d, address, Force::no);
    unless_done(address, "chats: ", mark_got(d, address, done.merged != 0));
    // Refreshed only when the record key is held and the daemon has no such space yet.
    if (auto key = record_key_of(d, address); key && key->has_value() && !space(d, address))
        unless_done(address, "record: ", refresh_record(d, address));

    // The status and the notice.
    const ss::Status kept = kept_status(done.status);
    std::optional<ss::Status> before;
    // The old status is read and the new one put in under one hold of the map's lock, so before is
    // exactly the status that was replaced.
    d.turns().statuses.with([&](auto& map) {
        if (auto it = map.find(address); it != map.end()) before = it->second;
        map[address] = kept;
    });
    const auto record_now = space::Space::load(folder);
    const bool files_changed = ss::State::shared_when_kept(folder, d.env())->applied != start->applied;
    // The first exchange is never quiet, because an empty before equals no status. A record that
    // cannot be loaded, or an error left from an earlier exchange, also leads to the notice even
    // when nothing moved.
    const bool quiet = !files_changed && !ops_changed && start->error.empty() && before == kept && record_now &&
                       *record_now == start_record;
    if (!quiet) tell_changed(d, "joined", std::nullopt);
    return done;
}

}  // namespace tarnwick::daemon
