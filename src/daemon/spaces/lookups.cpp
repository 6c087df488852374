// Finding spaces by address, the live map, and the owners of a space.

#include "daemon/spaces/lookups.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/caps.hpp"
#include "daemon/spaces/record_edits.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "model/keeper.hpp"
#include "model/row_keys.hpp"
#include "model/space_folders.hpp"
#include "rows/roster.hpp"
#include "store/sync_state.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

std::optional<OwnSpace> first_marked(Daemon& d, bool space::Space::*flag) {
    for (auto& one : spaces(d))
        if (one.record.*flag) return std::move(one);
    return std::nullopt;
}

std::string did_not_join(std::string_view address) {
    return "this device did not join " + std::string(address);
}

// Every own space with its address; the first error of one whose address
// cannot be told goes to `untold` (said on standard error when none is
// asked for).
std::vector<OwnSpace> told_spaces(Daemon& d, std::optional<Error>* untold) {
    std::vector<OwnSpace> out;
    for (auto& [folder, record] : space::all(d.dir(), d.env())) {
        auto address = address_of_index(d, record.index);
        if (!address) {
            if (!untold) diag("space at " + folder.string(), address.error().message);
            else if (!*untold) *untold = address.error();
            continue;
        }
        out.push_back(OwnSpace{folder, std::move(record), std::move(*address)});
    }
    return out;
}

// Every own space read and told afresh, the one at the address picked.
Result<KeptSpace> space_read_all(Daemon& d, std::string_view address) {
    std::optional<Error> untold;
    std::optional<OwnSpace> found;
    for (auto& one : told_spaces(d, &untold)) {
        if (one.address != address) continue;
        if (found)
            return fail(ErrorKind::conflict, "two folders hold index " + std::to_string(found->record.index) +
                                                 " and answer at " + std::string(address) + ": " +
                                                 found->folder.string() + " and " + one.folder.string());
        found = std::move(one);
    }
    // An own space whose address cannot be told may be this one: that is
    // not the same answer as "none here".
    if (!found && untold) return std::unexpected(*untold);
    if (!found) return fail(ErrorKind::not_found, "no space at " + std::string(address) + " on this device");
    return KeptSpace{std::move(found->folder), std::move(found->record)};
}

// Which folders of a profile hold own spaces, per profile and env: a lookup
// by address reads the one record it names rather than every record of the
// profile (a pass over a hundred copies asked for each one's own space
// first, and parsed every record each time). The index holds while the
// space folders list the same names and each record file stats the same:
// the atomic writer replaces a record whole, so any write of it, here or by
// another program, shows as another file.
struct IndexedFolder {
    std::filesystem::path folder;
    FileInfo file;
    std::optional<std::uint64_t> own;  // the index of an own space; none for a copy
    // What orders the own spaces and marks the home, so that the home's
    // address is found without reading every record.
    std::uint64_t created = 0;
    bool home = false;
};
struct AddressIndex {
    std::vector<std::string> names;
    std::vector<IndexedFolder> folders;  // in listed order
};
std::mutex g_index_guard;
std::map<std::pair<std::string, const Env*>, AddressIndex> g_indexes;

bool same_file(const FileInfo& a, const FileInfo& b) {
    return a.kind == b.kind && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime_s == b.mtime_s && a.mtime_ns == b.mtime_ns;
}

// The names in `spaces/` and `chats/` in listed order; a folder that cannot
// be listed counts as a name of its own, so its listing coming back differs.
std::vector<std::string> folder_names(const std::filesystem::path& profile, Env& env) {
    std::vector<std::string> names;
    for (const std::string_view under : {space::k_spaces, space::k_chats}) {
        auto listed = env.list_names(profile / under, Follow::links);
        if (!listed) {
            names.push_back("!" + std::string(under));
            continue;
        }
        for (auto& one : *listed) names.push_back(std::string(under) + "/" + std::move(one));
    }
    return names;
}

std::optional<FileInfo> record_info(const std::filesystem::path& folder, Env& env) {
    auto info = env.info(space::record_file(folder), Follow::links);
    if (!info || !info->exists()) return std::nullopt;
    return *info;
}

// The own-space folders of the profile as they stand now: the kept index
// when every record file is the one it read, else every record read again.
std::vector<IndexedFolder> own_folders(Daemon& d) {
    Env& env = d.env();
    const auto names = folder_names(d.dir(), env);
    std::lock_guard lock(g_index_guard);
    AddressIndex& index = g_indexes[{d.dir().string(), &env}];
    bool holds = !index.names.empty() && index.names == names;
    for (std::size_t i = 0; holds && i < index.folders.size(); ++i) {
        const auto now = record_info(index.folders[i].folder, env);
        holds = now && same_file(*now, index.folders[i].file);
    }
    if (!holds) {
        index = AddressIndex{names, {}};
        // Each record's file is stat'ed before it is read: a write between
        // the two shows next time as a changed file.
        for (const std::string_view under : {space::k_spaces, space::k_chats}) {
            const auto listed = env.list(d.dir() / under, Follow::links);
            if (!listed) continue;
            for (const auto& entry : *listed) {
                const std::filesystem::path folder = d.dir() / under / entry.name;
                const auto info = record_info(folder, env);
                const auto record = space::Space::load(folder, env);
                if (!info || !record) {
                    // A name without a record that loads may be a space being
                    // made: every record is read again next time.
                    index.names.clear();
                    continue;
                }
                index.folders.push_back(IndexedFolder{folder, *info,
                                                      record->replica ? std::nullopt : std::optional(record->index),
                                                      record->created, record->home});
            }
        }
        const auto listed = std::ranges::count_if(names, [](const std::string& n) { return !n.starts_with('!'); });
        if (static_cast<std::size_t>(listed) != index.folders.size()) index.names.clear();
    }
    std::vector<IndexedFolder> out;
    for (const IndexedFolder& f : index.folders)
        if (f.own) out.push_back(f);
    return out;
}

}  // namespace

std::vector<OwnSpace> spaces(Daemon& d) { return told_spaces(d, nullptr); }

Result<KeptSpace> space(Daemon& d, std::string_view address) {
    const IndexedFolder* found = nullptr;
    const std::vector<IndexedFolder> own = own_folders(d);
    for (const IndexedFolder& f : own) {
        auto at = address_of_index(d, *f.own);
        // An address that cannot be told, or two folders answering at one,
        // are said as a reading of every record says them.
        if (!at) return space_read_all(d, address);
        if (*at != address) continue;
        if (found) return space_read_all(d, address);
        found = &f;
    }
    if (!found) return fail(ErrorKind::not_found, "no space at " + std::string(address) + " on this device");
    auto record = space::Space::load(found->folder, d.env());
    if (!record || record->replica || record->index != *found->own) return space_read_all(d, address);
    return KeptSpace{found->folder, std::move(*record)};
}

namespace {

// The folder each copy was last found in, per profile: a lookup reads that
// one record while it still names the copy, rather than every space's (a
// sync pass over a hundred copies read ten thousand records).
std::mutex g_found_guard;
std::map<std::pair<std::string, std::string>, std::filesystem::path> g_found;

}  // namespace

Result<KeptSpace> replica_dir(Daemon& d, std::string_view address) {
    const auto key = std::make_pair(d.dir().string(), std::string(address));
    std::optional<std::filesystem::path> last;
    {
        std::lock_guard lock(g_found_guard);
        if (const auto found = g_found.find(key); found != g_found.end()) last = found->second;
    }
    if (last) {
        auto record = space::Space::load(*last, d.env());
        if (record && record->replica && record->replica->address == address)
            return KeptSpace{std::move(*last), std::move(*record)};
    }
    for (auto& [folder, record] : space::replicas(d.dir(), d.env())) {
        if (!record.replica || record.replica->address != address) continue;
        {
            std::lock_guard lock(g_found_guard);
            g_found[key] = folder;
        }
        return KeptSpace{folder, std::move(record)};
    }
    return fail(ErrorKind::not_found, did_not_join(address));
}

Result<KeptSpace> space_any(Daemon& d, std::string_view address) {
    auto own = space(d, address);
    if (own) return own;
    auto copy = replica_dir(d, address);
    // An own space whose key is not at hand here may be the one asked for.
    const bool untold = own.error().kind == ErrorKind::unavailable;
    if (!copy && untold) return own;
    return copy;
}

void record_written(Daemon& d, const std::filesystem::path& folder, const FileInfo& written,
                    const space::Space& record) {
    std::lock_guard lock(g_index_guard);
    const auto index = g_indexes.find({d.dir().string(), &d.env()});
    if (index == g_indexes.end()) return;
    // Only a folder the index holds already: a new one changes the listing,
    // and the listing is read again then.
    for (IndexedFolder& f : index->second.folders) {
        if (f.folder != folder) continue;
        f = IndexedFolder{folder, written, record.replica ? std::nullopt : std::optional(record.index), record.created,
                          record.home};
        return;
    }
}

std::optional<OwnSpace> home(Daemon& d) { return first_marked(d, &space::Space::home); }

std::optional<std::string> home_address_here(Daemon& d) {
    // The first marked in `space::all` order: by creation and index, ties
    // in listed order.
    const std::vector<IndexedFolder> own = own_folders(d);
    const IndexedFolder* first = nullptr;
    for (const IndexedFolder& f : own)
        if (f.home && (!first || std::pair(f.created, *f.own) < std::pair(first->created, *first->own))) first = &f;
    if (!first) return std::nullopt;
    if (auto at = address_of_index(d, *first->own)) return std::move(*at);
    // Not told: the reading of every record passes over it as `home` does.
    if (auto found = home(d)) return std::move(found->address);
    return std::nullopt;
}
std::optional<OwnSpace> trial(Daemon& d) { return first_marked(d, &space::Space::trial); }

std::optional<OwnSpace> served_home(Daemon& d) {
    if (auto own = home(d)) return own;
    auto address = home_address(d);
    if (!address) return std::nullopt;
    auto copy = replica_dir(d, *address);
    if (!copy) return std::nullopt;
    return OwnSpace{std::move(copy->folder), std::move(copy->record), std::move(*address)};
}

std::optional<std::pair<std::string, std::string>> home_link(Daemon& d) {
    auto served = served_home(d);
    if (!served) return std::nullopt;
    auto fragment = link_fragment(d, served->address);
    if (!fragment) return std::nullopt;
    const auto colon = fragment->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::pair{served->address, fragment->substr(colon + 1)};
}

bool is_in(Daemon& d, std::string_view address) {
    if (space(d, address)) return true;
    auto copy = replica_dir(d, address);
    if (!copy) return false;
    return store::sync::State::shared(copy->folder, d.env())->lapsed == 0;
}

bool removed_copy(Daemon& d, std::string_view address) {
    if (space(d, address)) return false;
    auto copy = replica_dir(d, address);
    return copy && store::sync::State::shared(copy->folder, d.env())->lapsed != 0;
}

bool paused_copy(Daemon& d, std::string_view address) {
    auto copy = replica_dir(d, address);
    return copy && copy->record.replica && copy->record.replica->paused;
}

bool on_demand(Daemon& d, std::string_view address) {
    auto copy = replica_dir(d, address);
    return copy && on_demand_of(d, copy->record);
}

bool on_demand_of(Daemon& d, const space::Space& record) {
    if (!record.replica) return false;
    const keeper::Keeper person = d.keeper();
    for (const auto& device : person.hardware)
        if (device.primary && device.files == keeper::Files::user_only) return true;
    return record.replica->on_demand;
}

bool large_away(Daemon& d, std::string_view address, std::string_view table) {
    const auto copy = replica_dir(d, address);
    return copy && on_demand_of(d, copy->record) && copy->record.holds_large(table);
}

Result<void> set_on_demand(Daemon& d, std::string_view address, bool on) {
    auto copy = replica_dir(d, address);
    if (!copy) return fail(ErrorKind::conflict, "the device where a space is kept keeps it whole");
    if (copy->record.home || copy->record.chat)
        return fail(ErrorKind::conflict, "your home and your chats are kept whole on every device of yours");
    TRY(edit_space(d, address, [on](space::Space& record) {
        if (!record.replica || record.replica->on_demand == on) return false;
        record.replica->on_demand = on;
        return true;
    }));
    Result<void> announced;
    const std::string door = space::door_key(d.user_did(), device_did(d));
    if (auto rows = cells(d, address, door)) {
        const bool has_row =
            std::any_of(rows->begin(), rows->end(), [&](const store::Op& op) { return op.key == door && op.value; });
        if (has_row) announced = announce_door(d, address);
    }
    touch(d, address);
    tell_changed(d, "spaces", std::nullopt);
    return announced;
}

std::vector<std::string> owner_dids(Daemon& d) {
    std::vector<std::string> dids{d.user_did()};
    for (const std::string& device : d.keeper().devices)
        if (std::find(dids.begin(), dids.end(), device) == dids.end()) dids.push_back(device);
    return dids;
}

std::vector<std::pair<std::string, std::string>> mine(Daemon& d,
                                                      const std::vector<std::pair<std::string, std::string>>& pairs) {
    const std::string prefix = d.user_did() + "#";
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& pair : pairs)
        if (pair.first.starts_with(prefix)) out.push_back(pair);
    return out;
}

std::vector<roles::Member> owners_of(Daemon& d, std::string_view address) {
    const std::string space_address(address);
    return from_log(d, address, [&](const store::Store& rows) { return roles::owners_in(rows, space_address); });
}

bool is_owner(Daemon& d, std::string_view address) {
    if (space(d, address)) return true;
    const std::string me = d.user_did();
    const auto owners = owners_of(d, address);
    return std::any_of(owners.begin(), owners.end(), [&](const roles::Member& m) { return m.did == me; });
}

std::shared_ptr<door::LiveSpace> live_space(Daemon& d, std::string_view address) {
    return d.door_here().live.with([address](const DoorHere::LiveMap& map) -> std::shared_ptr<door::LiveSpace> {
        auto it = map.find(address);
        return it == map.end() ? nullptr : it->second;
    });
}

std::vector<std::shared_ptr<door::LiveSpace>> own_live_spaces(Daemon& d) {
    std::vector<std::shared_ptr<door::LiveSpace>> all;
    d.door_here().live.with([&all](const DoorHere::LiveMap& map) {
        for (const auto& [address, live] : map) all.push_back(live);
    });
    // Each record's lock is taken with the map's released.
    std::erase_if(all, [](const auto& live) {
        return live->space.read([](const space::Space& record) { return record.tier != space::Tier::own; });
    });
    return all;
}

void gate_on(const door::LiveSpace& live, const space::Space& record) {
    const space::Tier tier = record.replica ? record.replica->tier : record.tier;
    live.access->tier.write([tier](space::Tier& held) { held = tier; });
    live.access->color.write([&record](std::string& held) { held = record.color; });
}

bool trial_slot(std::string_view slot, std::string_view address, std::uint64_t index) {
    const std::string i = std::to_string(index);
    const std::string a(address);
    return slot == "cap/" + i || slot == "space_key/" + i || slot == "record_cap/" + a || slot == "record_key/" + a ||
           slot.starts_with("seat_key/" + a + "/");
}

}  // namespace tarnwick::daemon
