/*
 * Changes what stands in a space's folder on this disk and keeps the link rows and publish rows in
 * step with it. The changing calls first resolve the space, through `space_written` where this
 * device must be allowed to write and `space_any` for re-linking, and check names and paths before
 * they touch the disk. Then comes the change on disk, then whatever rows it needs, and the
 * "spaces" notice last, so the notice goes out only when the steps before it succeeded. No state
 * is held between calls.
 */
#include "daemon/entries.hpp"

#include <algorithm>
#include <filesystem>
#include <random>

#include "daemon/daemon.hpp"
#include "daemon/desktop_show.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/space_paths.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;

namespace {

// Gives a bare name that the caller puts beside the link it will replace, so that the later rename
// stays within one directory. The random number keeps a leftover of an earlier attempt from
// getting in the way: base "photos" and a draw of 41 give ".photos.relink-41".
std::string hidden_temp_name(std::string_view base) {
    std::random_device random;
    return "." + std::string(base) + ".relink-" + std::to_string(random());
}

}  // namespace

Result<std::string> link_in(Daemon& d, std::string_view address, std::string_view path,
                            const std::optional<std::string>& name) {
    // A copy this device only reads gets no connection of ours.
    const KeptSpace kept = TRY(space_written(d, address));
    const KeeperPath resolved = TRY(keeper_path(d, path));
    if (!fs::is_directory(resolved.status)) return fail(ErrorKind::invalid, "only a folder can be connected; copy a file in");
    const std::string wanted = name ? *name : resolved.path.filename().string();
    // The checked name, not `wanted`, is the one used on disk, in the row and in the answer.
    const std::string entry = TRY(space::check_name(wanted));
    // Must come before the link is made: the undo below removes whatever stands at `at`, which has
    // to be this call's own link.
    TRY(name_free(d, address, kept.folder, entry));
    const fs::path at = kept.folder / entry;
    TRY(make_link(resolved.path, at));
    // A link without its row would be synced as the person's own files.
    if (auto noted = note_link(d, address, entry, space::Link{true, 0, {}, {}}); !noted) {
        // Removes the symbolic link itself, not the folder behind it. Its own error is dropped so
        // that the caller learns why the row failed.
        std::error_code ignored;
        fs::remove(at, ignored);
        return std::unexpected(std::move(noted.error()));
    }
    tell_changed(d, "spaces", std::nullopt);
    return entry;
}

Result<std::string> copy_in(Daemon& d, std::string_view address, std::string_view path,
                            const std::optional<std::string>& name) {
    const KeptSpace kept = TRY(space_written(d, address));
    const KeeperPath resolved = TRY(keeper_path(d, path));
    const std::string wanted = name ? *name : resolved.path.filename().string();
    const std::string entry = TRY(space::check_name(wanted));
    TRY(name_free(d, address, kept.folder, entry));
    const fs::path target = kept.folder / entry;
    // A folder holding the space would copy into itself without end.
    std::error_code ec;
    // Resolved so that real places are compared: with the space kept in /data/docs/space, copying
    // /data/docs is refused.
    const fs::path space_folder = fs::weakly_canonical(kept.folder, ec);
    if (fs::is_directory(resolved.status) && !ec && path_holds(resolved.path, space_folder))
        return fail(ErrorKind::invalid, "a folder cannot be copied into itself");
    // Links inside the copied folder are passed over: their targets are not
    // what the person picked.
    fs::copy(resolved.path, target, fs::copy_options::recursive | fs::copy_options::skip_symlinks, ec);
    // The copy may have stopped halfway. The name was free before, so what stands at `target` now
    // is taken as this call's own and is removed whole.
    if (ec) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
        return fail(ErrorKind::io, "copying " + resolved.path.string() + ": " + ec.message());
    }
    tell_changed(d, "spaces", std::nullopt);
    return entry;
}

Result<void> drop_entry(Daemon& d, std::string_view address, std::string_view name) {
    const KeptSpace kept = TRY(space_written(d, address));
    const std::string entry = TRY(space::check_name(name));
    // Asked before the removal, so a refusal leaves the entry and its rows as they were.
    TRY(may_write_path(d, address, entry, "owner:local"));
    // A connected folder loses only its link; the files it points at stay.
    TRY(remove_at(kept.folder / entry));
    // The rows go after the entry: if the removal fails, the link row still describes a link that
    // is there. `nullopt` stands for "no link" here and for "no new name" in the next call, which
    // drops the publish rows.
    TRY(note_link(d, address, entry, std::nullopt));
    TRY(move_published(d, address, entry, std::nullopt));
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

Result<void> rename_entry(Daemon& d, std::string_view address, std::string_view from, std::string_view to) {
    const KeptSpace kept = TRY(space_written(d, address));
    const std::string old_name = TRY(space::check_name(from));
    const std::string new_name = TRY(space::check_name(to));
    TRY(may_write_path(d, address, old_name, "owner:local"));
    const fs::path at = kept.folder / old_name;
    std::error_code ec;
    // Looks at the link itself and not at its target, so a connection whose target is gone can
    // still be renamed.
    if (!fs::exists(fs::symlink_status(at, ec))) return fail(ErrorKind::not_found, "nothing called " + old_name);
    // A rename silently replaces a file already at the new name, so the name has to be free first.
    TRY(name_free(d, address, kept.folder, new_name));
    // rename moves a symbolic link itself, never what it points at.
    fs::rename(at, kept.folder / new_name, ec);
    if (ec) return fail(ErrorKind::io, at.string() + ": " + ec.message());
    // Only a connection has a row to carry over; a plain file or folder skips this. The same
    // `Link` value is written under the new name, so its details survive the rename.
    const space::Links links = links_of(d, address);
    if (const auto found = links.find(old_name); found != links.end()) {
        TRY(note_link(d, address, old_name, std::nullopt));
        TRY(note_link(d, address, new_name, found->second));
    }
    TRY(move_published(d, address, old_name, new_name));
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

Result<void> link_entry(Daemon& d, std::string_view space, const std::filesystem::path& folder) {
    TRY(link_in(d, space, folder.string(), std::nullopt));
    return {};
}

Result<void> relink_entry(Daemon& d, std::string_view address, std::string_view name, std::string_view path) {
    const KeptSpace kept = TRY(space_any(d, address));
    // `name` may be a path deeper in the space here, not just an entry at its top. An empty path
    // would mean the space folder itself.
    auto safe = space::safe_path(name);
    if (!safe || safe->empty()) return fail(ErrorKind::invalid, "bad path");
    const fs::path at = kept.folder / *safe;
    std::error_code ec;
    // A missing entry is no symbolic link either, so it gets this same refusal.
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return fail(ErrorKind::conflict, "only a link can be re-linked");
    const KeeperPath resolved = TRY(keeper_path(d, path));
    // The new link is made first and renamed over the old one: a failure
    // on the way leaves the old link, which its row still describes.
    const fs::path temp = at.parent_path() / hidden_temp_name(at.filename().string());
    TRY(make_link(resolved.path, temp));
    fs::rename(temp, at, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(ErrorKind::io, "the link could not be replaced: " + ec.message());
    }
    // Unlike `link_in`, this also accepts a file as the target. The row then carries the file's
    // size, while a folder's row carries 0.
    const bool dir = fs::is_directory(resolved.status);
    std::uint64_t bytes = 0;
    if (!dir) bytes = fs::file_size(resolved.path, ec);
    // A failed `file_size` returns the largest value of its type, which must not reach the row.
    // For a folder `ec` is still clear from the rename.
    if (ec) bytes = 0;
    TRY(note_link(d, address, space::wire_path(*safe), space::Link{dir, bytes, {}, {}}));
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon

namespace tarnwick::daemon {

Result<void> show_on_disk(Daemon& d, std::string_view address, std::string_view wire_path) {
    const KeptSpace kept = TRY(space_any(d, address));
    auto safe = space::safe_path(wire_path);
    if (!safe || safe->empty()) return fail(ErrorKind::invalid, "path: one of this space's");
    const fs::path at = kept.folder / *safe;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(at, ec))) return fail(ErrorKind::not_found, "nothing at " + std::string(wire_path));
    // The overload that takes only a place on disk, from desktop_show.hpp, so this does not call
    // itself.
    return show_on_disk(at);
}

}  // namespace tarnwick::daemon
