// Moving a file or folder inside a space, with everything bound to its path.

#include <filesystem>
#include <system_error>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/feed.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/listing.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> refused(std::string sentence) { return fail(ErrorKind::invalid, std::move(sentence)); }

// The names of a path as written, empty names dropped ("a//b" is a, b); a
// leading "/" stays as a name of its own, so the name rule refuses it.
std::vector<std::string> names_of(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& part : fs::path(text))
        if (!part.empty()) out.push_back(part.string());
    return out;
}

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::string parent_of(std::string_view wire) {
    const auto slash = wire.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(wire.substr(0, slash));
}

bool in_library(std::string_view wire) { return space::library_rest(wire).has_value(); }

// The regular files to log again, space paths in walk order: the folder
// walked depth first (last pushed, first read), hidden and `_meta` names
// and symbolic links passed over; a file alone; nothing for a link.
Result<std::vector<std::string>> files_to_log(const fs::path& folder, const std::string& from,
                                              fs::file_status status) {
    std::vector<std::string> out;
    if (fs::is_regular_file(status)) {
        out.push_back(from);
        return out;
    }
    if (!fs::is_directory(status)) return out;
    std::vector<std::string> stack{from};
    while (!stack.empty()) {
        const std::string at = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(space::disk(folder, at), ec);
        if (ec) return fail(ErrorKind::io, "reading " + at + ": " + ec.message());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return fail(ErrorKind::io, "reading " + at + ": " + ec.message());
            const std::string name = it->path().filename().string();
            if (space::is_hidden(name)) continue;
            std::error_code kind_ec;
            const auto kind = it->symlink_status(kind_ec);
            if (kind_ec) {
                if (kind_ec == std::errc::no_such_file_or_directory) continue;
                return fail(ErrorKind::io, at + "/" + name + ": " + kind_ec.message());
            }
            const std::string path = at + "/" + name;
            if (fs::is_directory(kind)) {
                stack.push_back(path);
            } else if (fs::is_regular_file(kind)) {
                out.push_back(path);
            }
        }
    }
    return out;
}

// Re-points the open paths of the space's frame sessions under `from`;
// whether any changed.
Result<bool> move_opens(Daemon& d, std::string_view address, std::string_view from, std::string_view to) {
    bool changed = false;
    TRY(edit_space(d, address, [&](space::Space& record) {
        for (auto& session : record.sessions) {
            if (!session.open || !space::under(*session.open, from)) continue;
            session.open = std::string(to) + session.open->substr(from.size());
            changed = true;
        }
        return changed;
    }));
    return changed;
}

}  // namespace

Result<ordered_json> move_path(Daemon& d, std::string_view address, std::string_view from, std::string_view to,
                               std::string_view writer) {
    KeptSpace kept = TRY(space_any(d, address));
    const auto safe_from = door::safe_relative(from);
    const std::vector<std::string> from_names = safe_from ? names_of(safe_from->string()) : names_of(from);
    const std::vector<std::string> to_names = names_of(to);
    if (from_names.empty()) return refused("the space itself does not move");
    if (to_names.empty()) return refused("a destination has a name");
    if (from_names == to_names) return refused("that is where it already is");
    if (starts_with(to_names, from_names)) return refused("a folder cannot move into itself");
    const std::string from_wire = safe_from ? space::wire_path(*safe_from) : std::string(from);
    const std::string to_raw = std::string(space::trim_slashes(to));
    if (from_wire == space::k_frame_data || to_raw == space::k_frame_data)
        return refused("the frame data folder stays where it is: frames find their data there");
    for (const auto& name : to_names) {
        TRY(space::check_name(name));
    }
    if (!safe_from) return fail(ErrorKind::not_found, "nothing called " + std::string(from));
    const auto safe_to = door::safe_relative(to);
    if (!safe_to) return refused("a destination has a name");
    const std::string to_wire = space::wire_path(*safe_to);
    for (const auto& parent : {parent_of(from_wire), parent_of(to_wire)})
        if (!parent.empty() && space::linked_on_disk(kept.folder, parent, d.env()))
            return refused("a linked folder is its owner's: nothing moves into or out of one");
    kept = TRY(space_any(d, address));
    if (!kept.record.home && (in_library(from_wire) || in_library(to_wire)))
        return refused("_library is a name home keeps for the library");
    std::error_code ec;
    const fs::path from_disk = space::disk(kept.folder, from_wire);
    const fs::path to_disk = space::disk(kept.folder, to_wire);
    const auto status = fs::symlink_status(from_disk, ec);
    if (ec || !fs::exists(status)) return fail(ErrorKind::not_found, "nothing called " + from_wire);
    TRY(name_free(d, address, kept.folder, to_wire));
    if (!fs::is_directory(fs::symlink_status(to_disk.parent_path(), ec)))
        return fail(ErrorKind::not_found, "no folder to move it into");
    const std::vector<std::string> files = TRY(files_to_log(kept.folder, from_wire, status));

    // Only now does anything change; a failure from here on leaves what
    // was done done.
    fs::rename(from_disk, to_disk, ec);
    if (ec) return fail(ErrorKind::io, "moving " + from_wire + ": " + ec.message());
    table_file_moved(d, address, kept.folder, from_wire, std::string_view(to_wire));
    const space::Links links = links_of(d, address);
    if (auto found = links.find(from_wire); found != links.end()) {
        const space::Link kept_link = found->second;
        TRY(note_link(d, address, from_wire, std::nullopt));
        TRY(note_link(d, address, to_wire, kept_link));
    }
    TRY(move_published(d, address, from_wire, std::string_view(to_wire)));
    TRY(move_path_rows(d, address, from_wire, std::string_view(to_wire)));
    if (TRY(move_opens(d, address, from_wire, to_wire))) {
        if (auto done = reconcile_sessions(d, address); !done) return std::unexpected(done.error());
    }
    for (const auto& file : files) {
        const std::string moved = to_wire + file.substr(from_wire.size());
        TRY(log_file_op(d, address, kept.folder, file, std::nullopt, writer));
        if (auto hash = store::sync::hash_file(space::disk(kept.folder, moved), d.env()))
            TRY(log_file_op(d, address, kept.folder, moved, *hash, writer));
    }
    tell_changed(d, "spaces", std::nullopt);
    return ordered_json{{"from", std::string(from)}, {"to", std::string(to)}};
}

}  // namespace tarnwick::daemon
