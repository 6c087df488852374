/*
 * Rewrites frame ids that appear as keys of `RENAMED` to their paired new ids, wherever a profile
 * stores them. The library folder moves first, because the set of held ids is read from disk
 * afterwards and an id still in that set is not rewritten. That one set then decides every change
 * to the space records, the replicas and the person's defaults. No new id is also an old one, so a
 * second run finds nothing more to change in what was already rewritten.
 */
#include "frames/renamed.hpp"

#include <algorithm>
#include <system_error>

#include "frames/library.hpp"
#include "model/keeper.hpp"
#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace tarnwick::renamed {

namespace {

using LibraryIds = std::set<std::string, std::less<>>;

std::string renamed_text(const fs::path& path) { return utf8_replace_bad_runs(path.native()); }

bool move_id_forward(const LibraryIds& ids, std::string& id) {
    const auto to = forward(ids, id);
    if (!to) return false;
    id = std::string(*to);
    return true;
}

// The old library folder `home` becomes `home_tiles` unless the person
// changed it or a `home_tiles` is already there.
void move_home_folder(const fs::path& profile) {
    const fs::path library = library::dir(profile);
    const fs::path old = library / "home";
    const fs::path now = library / "home_tiles";
    std::error_code ec;
    if (!fs::is_directory(old, ec)) return;
    const auto manifest = library::Manifest::load(old);
    if (!manifest || manifest->modified_by_user) return;
    // The status of the entry itself is tested, so even a dangling link named `home_tiles` stops
    // the move.
    if (fs::exists(fs::symlink_status(now, ec))) return;
    fs::rename(old, now, ec);
    if (ec) diag("renamed", renamed_text(old) + ": " + ec.message());
}

bool forward_record(const LibraryIds& ids, space::Space& record) {
    bool changed = move_id_forward(ids, record.renderer);
    for (auto& session : record.sessions)
        if (!session.path) changed = move_id_forward(ids, session.frame) || changed;
    for (const auto& [old_id, new_id] : RENAMED) {
        if (!forward(ids, old_id)) continue;
        // A seat key may equal a session's own id: if a session has the id `studio`, the seat
        // `studio` stays as it is.
        const bool owned = std::any_of(record.sessions.begin(), record.sessions.end(),
                                       [old_id](const space::Session& s) { return s.id == old_id; });
        if (owned || record.seats.contains(std::string(new_id))) continue;
        // Extracting the node changes the key while keeping the seat's contents; an empty node
        // means there was no such seat.
        auto seat = record.seats.extract(std::string(old_id));
        if (seat.empty()) continue;
        seat.key() = std::string(new_id);
        record.seats.insert(std::move(seat));
        changed = true;
    }
    return changed;
}

}  // namespace

std::optional<std::string_view> forward(const LibraryIds& library_ids, std::string_view id) {
    for (const auto& [old_id, new_id] : RENAMED)
        if (id == old_id) {
            // With `studio` in the library the answer is none; without it, `conjure_studio`.
            if (library_ids.contains(id)) return std::nullopt;
            return new_id;
        }
    return std::nullopt;
}

void bring_forward(const fs::path& profile) {
    move_home_folder(profile);
    LibraryIds ids;
    for (const auto& offer : library::on_disk(profile)) ids.insert(offer.id);
    auto records = space::all(profile);
    for (auto& copy : space::replicas(profile)) records.push_back(std::move(copy));
    for (auto& [folder, record] : records) {
        if (!forward_record(ids, record)) continue;
        // A failed save is logged and the loop goes on, so one bad folder does not hold back the
        // others.
        if (auto saved = record.save(folder); !saved) diag("renamed", renamed_text(folder) + ": " + saved.error().message);
    }
    auto person = keeper::Keeper::load(profile);
    bool changed = false;
    for (auto& [kind, id] : person.defaults) changed = move_id_forward(ids, id) || changed;
    if (!changed) return;
    if (auto saved = person.save(profile); !saved) diag("renamed", "person.json: " + saved.error().message);
}

}  // namespace tarnwick::renamed
