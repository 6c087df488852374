// Whether a name is free in a space, and new folders.

#include <filesystem>
#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/editing/placing.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "store/shelf.hpp"
#include "store/sync_state.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> taken(std::string_view name) {
    return fail(ErrorKind::conflict, "there is already something called " + std::string(name));
}

}  // namespace

Result<void> name_free(Daemon& d, std::string_view address, const fs::path& folder, std::string_view path) {
    const auto safe = door::safe_relative(path);
    const std::string wire = safe ? space::wire_path(*safe) : std::string(space::trim_slashes(path));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(space::disk(folder, wire), ec))) return taken(wire);
    if (auto over = space::link_over(links_of(d, address), wire)) {
        if (over->first == wire) return taken(wire);
        return fail(ErrorKind::conflict, wire + " is inside the linked folder " + over->first + ": change it there");
    }
    bool logged = false;
    with_shelf(d, address, folder, door::Shelf{door::Shelf::Table{std::string(k_files_table)}},
               [&](store::Store& files) {
                   for (const auto& op : files.list(wire)) {
                       if (!op.value) continue;
                       const bool under = op.key == wire || (op.key.size() > wire.size() && op.key[wire.size()] == '/');
                       if (!under) continue;
                       auto row = store::sync::FileOp::parse(*op.value);
                       if (row && !row->del) {
                           logged = true;
                           return;
                       }
                   }
               });
    if (logged) return taken(wire);
    return {};
}

Result<void> make_folder(Daemon& d, std::string_view address, std::string_view name) {
    // A copy this device only reads gets no folder of ours.
    const KeptSpace kept = TRY(space_written(d, address));
    const auto safe = space::safe_path(name);
    if (!safe || safe->empty()) return fail(ErrorKind::invalid, "bad name");
    for (const auto& segment : *safe) TRY(space::check_name(segment.string()));
    const std::string wire = space::wire_path(*safe);
    // Inside a folder this device linked in, the folder is made in the
    // linked folder itself, as files are written there.
    const auto over = space::link_over(links_of(d, address), wire);
    const Placement placed = over && over->first != wire ? TRY(placement_of(d, address, kept.folder, wire))
                                                         : Placement{kept.folder, wire};
    if (placed.root != kept.folder) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(space::disk(placed.root, placed.rest), ec))) return taken(wire);
        TRY(space::make_within(placed.root, space::disk(placed.root, placed.rest), d.env()));
        tell_changed(d, "spaces", std::nullopt);
        return {};
    }
    TRY(name_free(d, address, kept.folder, wire));
    TRY(space::make_within(kept.folder, space::disk(kept.folder, wire), d.env()));
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon
