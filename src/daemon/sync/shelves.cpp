// The other shelves of one exchange with one door: tables, own stores and
// frame stores; then the table marks; then the sessions' own files.

#include <algorithm>
#include <iostream>

#include "daemon/sync/exchange_helpers.hpp"
#include "daemon/sync/steps.hpp"
#include "model/space_paths.hpp"
#include "peer/exchange.hpp"
#include "peer/verbs.hpp"
#include "store/own_files.hpp"
#include "store/walk.hpp"
#include "util/bytes.hpp"

namespace tarnwick::daemon {
namespace {

bool own_store(std::string_view name) { return name.starts_with("o:") || name.starts_with("d:"); }

// The session of an "o:<session>" shelf (its own files), none for any
// other shelf, an own table ("o:<session>/<table>") or a session id that
// breaks the rule (it came from another device's rows).
std::optional<std::string> files_session(std::string_view name) {
    if (!name.starts_with("o:") || name.find('/') != std::string_view::npos) return std::nullopt;
    const std::string_view id = name.substr(2);
    if (!space::session_id_ok(id)) return std::nullopt;
    return std::string(id);
}

bool session_ok(std::string_view name) {
    if (!name.starts_with("o:")) return true;
    const std::string_view rest = name.substr(2);
    return space::session_id_ok(rest.substr(0, rest.find('/')));
}

Result<void> fetch_and_send(door::Exclusive<store::Store>& log, std::string_view session, const peer::Door& at,
                            const std::filesystem::path& folder,
                            const std::optional<std::vector<std::string>>& door_wants) {
    std::vector<std::string> wanted;
    {
        auto held = log.lock();
        TRY(store::ownfiles::apply_deletes(*held, folder, session));
        wanted = store::ownfiles::want(*held, folder, session);
    }
    for (const auto& name : wanted) {
        auto bytes = TRY(peer::own_file(at, session, name));
        if (!bytes) continue;
        auto held = log.lock();
        TRY(store::ownfiles::take(*held, folder, session, name, as_bytes(*bytes)));
    }
    if (!door_wants) return {};
    for (const auto& asked : *door_wants) {
        // Names come from the door: only those in their accepted form.
        const auto name = store::ownfiles::path_ok(asked);
        if (!name || *name != asked) continue;
        std::optional<Bytes> bytes;
        {
            auto held = log.lock();
            bytes = store::ownfiles::read_named(*held, folder, session, *name);
        }
        if (!bytes) continue;
        TRY(peer::own_put(at, session, *name,
                          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
    }
    return {};
}

}  // namespace

void record_marks(store::sync::TableMarks& marks, std::string_view peer, const std::filesystem::path& folder,
                  const std::vector<std::string>& kept, bool off,
                  const std::map<std::string, std::string>& door_marks) {
    if (off) {
        marks = {};
        return;
    }
    if (marks.door != peer) {
        marks.door = std::string(peer);
        marks.tables.clear();
    }
    std::erase_if(marks.tables,
                  [&](const auto& entry) { return std::ranges::find(kept, entry.first) == kept.end(); });
    for (const auto& [table, theirs] : door_marks) {
        // A table whose mark here cannot be read keeps what was recorded.
        if (auto ours = store::sync::table_mark(folder, table)) marks.tables[table] = {theirs, std::move(*ours)};
    }
}

void move_own_files(door::Exclusive<store::Store>& log, std::string_view session, const DoorAt& door,
                    const std::filesystem::path& folder, const std::optional<std::vector<std::string>>& door_wants) {
    const peer::Door at{door.way, door.address, door.key, door.token};
    if (auto moved = fetch_and_send(log, session, at, folder, door_wants); !moved)
        std::cerr << door.address << ": " << session << "'s own files: " << moved.error().message << "\n";
}

peer::PeerResult<void> exchange_shelves(const std::vector<ShelfStore>& shelves, const DoorAt& door,
                                        const ShelvesAsk& ask, Tally& tally, store::sync::TableMarks& marks) {
    const std::string peer = peer_key(door.device, door.way);
    const peer::Door at{door.way, door.address, door.key, door.token};
    const bool own_door = door.own || own_device(door.device, door.person);
    std::map<std::string, std::string> door_marks;
    std::map<std::string, std::optional<std::vector<std::string>>> own_wants;
    for (const auto& [name, log] : shelves) {
        if (name == "_files") continue;
        const bool own = own_store(name);
        // Own and frame stores are the person's own devices' business alone:
        // nothing of them goes to, or is taken from, any other door.
        if (own && (!own_door || !session_ok(name))) continue;
        const bool writes = ask.writes || own;
        const peer::TrustTest trusted = [writes](const store::Store&) { return writes; };
        auto synced = peer::exchange(*log, name, at, peer, ask.scopes, trusted, ask.removals);
        if (!synced) {
            if (!own) return std::unexpected(std::move(synced.error()));
            std::cerr << door.address << ": " << name << ": " << synced.error().message() << "\n";
            if (files_session(name)) own_wants.emplace(name, std::nullopt);
            continue;
        }
        note_refused(door.address, peer, name, synced->left_out);
        tally.sent[name] = synced->sent;
        tally.merged += synced->taken;
        if (synced->mark && std::ranges::find(ask.tracked, name) != ask.tracked.end())
            door_marks[name] = *synced->mark;
        if (files_session(name)) own_wants.emplace(name, std::move(synced->want));
    }
    record_marks(marks, peer, ask.folder, ask.marks_kept, ask.marks_off, door_marks);
    for (const auto& [name, log] : shelves) {
        const auto session = files_session(name);
        if (!session) continue;
        const auto wants = own_wants.find(name);
        if (wants == own_wants.end()) continue;  // not exchanged with this door
        move_own_files(*log, *session, door, ask.folder, wants->second);
    }
    return {};
}

}  // namespace tarnwick::daemon
