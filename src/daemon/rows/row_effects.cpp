// The three appliers the row watcher owns: the frame that draws a space,
// the doors that keep a space whole, and the record key a new Owner is
// handed in their owner row.

#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/batch_reads.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/rows/watcher.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/roles.hpp"
#include "rows/row_readers.hpp"
#include "rows/sealed_rows.hpp"
#include "store/walk.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

using door::FrameRun;

// A started run, or none; a frame that does not start has said why.
std::shared_ptr<FrameRun> started(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                  const std::filesystem::path& folder, std::string_view frame) {
    return start_drawer(d, live, folder, frame);
}

// A chosen frame takes over the drawing; the built-in view is kept running
// beside it so that going back needs no start.
void draw_with(Daemon& d, const std::shared_ptr<door::LiveSpace>& live, const KeptSpace& kept, const std::string& frame,
               bool from_layout, std::string_view builtin) {
    // A renderer must be a frame that draws a space; a kept layout is the
    // space's own and is used as it is.
    if (!from_layout && !layout_of(d, kept.record, frame)) return;
    auto run = started(d, live, kept.folder, frame);
    if (!run) return;
    live->drawer.set(std::move(run));
    if (!live->kept_drawer.get()) {
        auto view = started(d, live, kept.folder, builtin);
        live->kept_drawer.write([&](std::shared_ptr<FrameRun>& slot) {
            if (!slot) slot = std::move(view);
        });
    }
    wake_sessions(d, live);
}

void settle_record_seats(Daemon& d, std::string_view address) {
    // Read before the record's lock is taken, never under it.
    const auto rows = seats_and_sessions(d, address);
    const std::string me = d.user_did();
    std::optional<Error> refused;
    auto edited = edit_space(d, address, [&](space::Space& record) {
        auto changed = seat_known(d, record, known_seats_for(record, *rows, me));
        if (!changed) refused = changed.error();
        return changed && *changed;
    });
    if (refused) say_failed(address, "seats", std::unexpected(*refused));
    else if (!edited) say_failed(address, "seats", std::unexpected(edited.error()));
}

// "<person>#<device>" with both parts there and no "/" in the device.
std::optional<std::string_view> person_of(std::string_view door_name) {
    const auto hash = door_name.find('#');
    if (hash == std::string_view::npos || hash == 0 || hash + 1 == door_name.size()) return std::nullopt;
    if (door_name.find('/', hash + 1) != std::string_view::npos) return std::nullopt;
    return door_name.substr(0, hash);
}

// Readers are named by the person's device ("<person>#<device>"); a bare
// person's name is taken too.
bool read_by(std::string_view reader, std::string_view person) {
    return reader == person || (reader.size() > person.size() && reader.starts_with(person) && reader[person.size()] == '#');
}

void forget_readers(store::Store& table, const std::vector<std::string>& away) {
    for (const auto& person : away) {
        const auto removed = std::erase_if(table.meta().readers,
                                           [&](const auto& entry) { return read_by(entry.first, person); });
        if (removed > 0) (void)table.save_meta();
    }
}

}  // namespace

void apply_renderer(Daemon& d, std::string_view address) {
    const auto kept = space_any(d, address);
    const auto live = live_space(d, address);
    if (!kept || !live) return;
    const space::Space& record = kept->record;
    const auto drawing = live->drawer.get();
    const std::string current = drawing ? drawing->id : std::string();
    const std::string builtin(record.home ? door::k_home_drawer : door::k_space_drawer);
    const std::string& wanted = !record.layout_id.empty() ? record.layout_id
                                : !record.renderer.empty() ? record.renderer
                                                           : builtin;
    if (wanted != current) {
        if (wanted == builtin) {
            // Back to the built-in view: the run kept beside the chosen
            // frame draws again; nothing is started.
            auto view = live->kept_drawer.write([](std::shared_ptr<FrameRun>& slot) { return std::exchange(slot, nullptr); });
            if (view) live->drawer.set(std::move(view));
        } else {
            draw_with(d, live, *kept, wanted, !record.layout_id.empty(), builtin);
        }
    }
    settle_record_seats(d, address);
    say_failed(address, "seats", settle_seats(d, address));
    tell_changed(d, "spaces", std::nullopt);
}

void note_on_demand(Daemon& d, std::string_view address) {
    const auto live = live_space(d, address);
    if (!live) return;
    const auto doors = from_log(d, address, [](const store::Store& rows) { return space::doors_in(rows); });
    std::set<std::string, std::less<>> keepers;
    for (const auto& [name, row] : doors)
        if (row.keeps != false) keepers.insert(name);
    auto before = live->doors.write([&](std::set<std::string, std::less<>>& held) { return std::exchange(held, keepers); });
    if (before == keepers || on_demand(d, address)) return;

    std::map<std::string, bool, std::less<>> keeps;  // person -> keeps the space whole on some device
    for (const auto& [name, row] : doors)
        if (const auto person = person_of(name)) keeps[std::string(*person)] |= row.keeps != false;
    std::vector<std::string> away;
    for (const auto& [person, whole] : keeps)
        if (!whole) away.push_back(person);

    const space::Space record = live->space.get();
    if (record.chat || record.home || away.empty()) return;
    const auto tables = store::sync::tables_on_disk(live->folder, links_of(d, address), d.env());
    for (const auto& name : tables) {
        if (!record.holds_large(name)) continue;
        auto table = hold(d, live, live->folder, door::Shelf{door::Shelf::Table{name}});
        if (!table || !*table) continue;
        auto held = (*table)->lock();
        forget_readers(*held, away);
    }
}

void settle_owner_key(Daemon& d, std::string_view address) {
    if (space(d, address)) return;  // an own space's key comes from the seed
    const std::string person = d.user_did();
    const std::string key = roles::owner_row_key(person);
    std::optional<store::Op> row;
    with_row_log(d, address, [&](const store::Store& rows) {
        for (const auto& op : rows.latest(key))
            if (op.key == key) row = store::Op(op);
    });
    if (!row) return;
    if (row->writer != "owner:did:dht:" + std::string(address) || !row->verify(address)) return;

    const auto identity = identity_key(d);
    const std::string slot = record_key_slot(address);
    Result<void> stored;
    bool unopened = false;
    {
        std::lock_guard lock(d.vault_lock());
        const auto held = d.vault().get(slot);
        if (!row->value) {
            if (held) stored = d.vault().delete_row(slot);
        } else if ((!held || held->size() != 32) && identity) {
            // Only a 32-byte key counts as held: anything else is replaced.
            if (const auto opened = space::open_owner_key(key, *row->value, person, *identity))
                stored = d.vault().put(slot, opened->bytes().view());
            else
                unopened = true;
        }
    }
    if (unopened) say_once(d, address, "the row " + key + " does not open here");
    if (!stored) std::cerr << address << ": the space's key: " << stored.error().message << "\n";
}

}  // namespace tarnwick::daemon
