// Pushing new operations to the space's other doors, and owed pushes.

#include "daemon/sync/push.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/turns.hpp"
#include "daemon/sync/watch.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "peer/envelope.hpp"
#include "store/store.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;

std::string push_mark_name(std::string_view device_id) {
    const auto hash = device_id.find('#');
    if (hash == std::string_view::npos || hash == 0) return std::string(device_id);
    const std::string_view key = device_id.substr(hash + 1);
    if (key.empty() || key.find('/') != std::string_view::npos) return std::string(device_id);
    return std::string(key);
}

std::optional<std::string> push_words(const door::Shelf& shelf) {
    const auto* table = std::get_if<door::Shelf::Table>(&shelf.value);
    if (!table) return std::string();
    // The name comes from a file name another device may have chosen: a
    // line feed in it would end the request line early.
    for (const char c : table->name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (!door::table_path_ok(table->name)) return std::nullopt;
    return " t:" + door::wire_key(table->name);
}

std::vector<std::pair<std::uint64_t, std::string>> push_batches(const store::Store& store, std::uint64_t mark,
                                                                std::size_t limit) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    std::string line;
    for (const store::OpRef op : store.since(mark)) {
        line.clear();
        op.append_json_text(line);
        line.push_back('\n');
        if (out.empty() || out.back().second.size() + line.size() > limit) out.emplace_back(0, std::string());
        out.back().first = op.seq;
        out.back().second += line;
    }
    return out;
}

Result<std::vector<bool>> push_entries(const AtDoor& door, const std::vector<PushEntry>& entries,
                                       const PushWire& wire, const std::function<void(std::size_t)>& accepted) {
    std::vector<bool> flags(entries.size(), false);
    std::optional<std::string> refused_words;  // the shelf whose batch was refused
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PushEntry& entry = entries[i];
        if (refused_words && *refused_words == entry.words) continue;
        refused_words.reset();
        const std::string line =
            "SYNC " + std::string(k_push_mark_word) + entry.words + " s:" + door.token;
        const auto status = wire(door, line, entry.body);
        if (status && (*status == 401 || *status == 403)) return fail(ErrorKind::forbidden, std::string(k_refused_session));
        if (status && *status == 200) {
            flags[i] = true;
            if (accepted) accepted(i);
            continue;
        }
        refused_words = entry.words;
    }
    return flags;
}

namespace {

// The tables a watched space was last found to hold, while the watch's
// stamp and the space's links stand.
struct KeptTables {
    std::mutex guard;
    std::optional<std::uint64_t> stamp;
    space::Links links;
    std::set<std::string> tables;
};

// The tables of a served space, as `tables_on_disk` finds them. A push
// follows every local change, and the walk of a space of a million files
// took seconds each time: while the folders are watched and nothing came
// or went that could hold a table, the last walk's tables stand, with any
// table opened here since (made by a write a moment ago, before its name's
// event was read).
std::set<std::string> tables_found(Daemon& d, const door::LiveSpace& live) {
    const space::Links links = links_of(d, live.address);
    // Read before the walk: an event during it moves the stamp past this.
    const std::optional<std::uint64_t> stamp = watched_tables_stamp(d, live.address);
    const auto found = live.keeping<KeptTables>();
    std::set<std::string> tables;
    bool stands = false;
    {
        std::lock_guard lock(found->guard);
        stands = stamp && found->stamp == stamp && found->links == links;
        if (stands) tables = found->tables;
    }
    if (!stands) {
        tables = store::sync::tables_on_disk(live.folder, links, d.env());
        std::lock_guard lock(found->guard);
        found->stamp = stamp;
        found->links = links;
        found->tables = tables;
    }
    for (const fs::path& log : live.open_logs())
        if (auto name = store::sync::table_at(log.lexically_relative(live.folder).generic_string(), links))
            tables.insert(std::move(*name));
    return tables;
}

// The shelves of a served space in the order they are pushed.
std::vector<door::Shelf> shelves_of(Daemon& d, const door::LiveSpace& live) {
    std::vector<door::Shelf> shelves{door::Shelf{door::Shelf::Rows{}}, door::Shelf{door::Shelf::Table{"_files"}}};
    for (const std::string& name : tables_found(d, live))
        if (name != "_files") shelves.push_back(door::Shelf{door::Shelf::Table{name}});
    return shelves;
}

const std::string* table_name(const door::Shelf& shelf) {
    const auto* table = std::get_if<door::Shelf::Table>(&shelf.value);
    return table ? &table->name : nullptr;
}

void record_mark(const door::LiveSpace& live, const PushEntry& entry, const std::string& name) {
    auto opened = live.shelf_if_any(entry.shelf);
    if (!opened || !*opened) return;
    auto held = (*opened)->lock();
    const auto& pushed = held->meta().pushed;
    const auto at = pushed.find(name);
    // Two pushes of one space may overlap; a mark never moves back.
    if (at != pushed.end() && at->second >= entry.newest) return;
    (void)held->set_pushed_mark(name, entry.newest);
}

PushDevice wire_device(Daemon& d, std::string address, std::vector<hail::CapabilityKey> keys) {
    return [&d, address = std::move(address), keys = std::move(keys)](
               const std::vector<std::string>& ways, const std::vector<PushEntry>& entries,
               const std::function<void(std::size_t)>& accepted) -> Result<std::vector<bool>> {
        const auto held = d.arc();
        if (!held || d.stopping.load()) return fail(ErrorKind::unavailable, "shut down");
        const Signer who = signer(*held);
        const PushWire wire = [](const AtDoor& door, const std::string& line,
                                 std::string_view body) -> Result<std::uint16_t> {
            auto reply = peer::envelope_within(door.way, door.address, door.key, line, body, 10);
            if (!reply) return std::unexpected(Error(reply.error()));
            return reply->status;
        };
        return at_device<std::vector<bool>>(*held, ways, address, keys, who,
                                            [&](const AtDoor& door) -> Result<std::vector<bool>> {
                                                return push_entries(door, entries, wire, accepted);
                                            });
    };
}

}  // namespace

bool push_doors_with(Daemon& d, std::string_view address, const PushDevice& device) {
    const auto live = live_space(d, address);
    if (!live) return false;
    if (auto keys = hail_caps(d, address); !keys || keys->empty()) return false;
    const auto devices = doors_by_device(ways_in(d, address, address));
    if (devices.empty()) return false;

    bool owed = false;
    const std::vector<door::Shelf> shelves = shelves_of(d, *live);
    const space::Space record = live->space.get();
    const auto keepers = live->doors.get();

    for (const auto& [device_id, ways] : devices) {
        const std::string name = push_mark_name(device_id);
        const bool on_demand = !keepers.contains(device_id);
        std::vector<PushEntry> entries;
        for (const door::Shelf& shelf : shelves) {
            const std::string* table = table_name(shelf);
            if (on_demand && table && record.holds_large(*table)) continue;
            const auto words = push_words(shelf);
            if (!words) continue;
            auto opened = live->shelf_if_any(shelf);
            if (!opened || !*opened) continue;
            auto held = (*opened)->lock();
            for (const std::string& way : ways) (void)held->adopt_marks(way, name);
            const auto& pushed = held->meta().pushed;
            const auto at = pushed.find(name);
            const std::uint64_t mark = at == pushed.end() ? 0 : at->second;
            for (auto& [newest, body] : push_batches(*held, mark))
                entries.push_back(PushEntry{shelf, *words, newest, std::move(body)});
        }
        if (entries.empty()) continue;

        auto flags = device(ways, entries, [&](std::size_t i) { record_mark(*live, entries[i], name); });
        if (!flags || flags->size() != entries.size()) {
            owed = true;
            continue;
        }
        for (const bool flag : *flags) owed = owed || !flag;
    }
    return owed;
}

bool push_doors(Daemon& d, std::string_view address) {
    auto keys = hail_caps(d, address);
    if (!keys) return false;
    return push_doors_with(d, address, wire_device(d, std::string(address), std::move(*keys)));
}

void note_owed(Daemon& d, std::string_view address, bool owed) {
    const Instant now = d.env().steady_now();
    d.turns().owed.with([&](std::map<std::string, Owed>& map) {
        const auto at = map.find(std::string(address));
        if (!owed) {
            if (at != map.end()) map.erase(at);
            return;
        }
        if (at == map.end()) {
            map.emplace(std::string(address), Owed{now, now + std::chrono::seconds(30), 0});
            return;
        }
        Owed& entry = at->second;
        if (now - entry.first >= std::chrono::seconds(86'400)) {
            map.erase(at);
            return;
        }
        entry.tries += 1;
        const std::uint32_t doublings = std::min<std::uint32_t>(entry.tries, 8);
        entry.next = now + std::min(std::chrono::seconds(30) * (1u << doublings), std::chrono::seconds(600));
    });
}

void push_owed_with(Daemon& d, const std::function<bool(std::string_view)>& push) {
    const Instant now = d.env().steady_now();
    std::vector<std::string> due;
    d.turns().owed.with([&](std::map<std::string, Owed>& map) {
        for (const auto& [address, entry] : map)
            if (entry.next <= now) due.push_back(address);
    });
    for (const std::string& address : due) note_owed(d, address, push(address));
}

void push_owed(Daemon& d) {
    push_owed_with(d, [&d](std::string_view address) { return push_doors(d, address); });
}

void door_watched(Daemon& d, std::string_view address, std::string_view author, std::string_view op_key) {
    const std::string head = std::string(address) + " " + std::string(author) + "#";
    const std::string tail = " " + std::string(op_key);
    d.caches().door_watches.retain([&](const std::string& key, const auto&) {
        return !(key.starts_with(head) && key.ends_with(tail) && key.size() >= head.size() + tail.size());
    });
}

}  // namespace tarnwick::daemon
