/*
 * Lists one level of a space folder by joining what lies on disk, the link roots its rows name and
 * the files its log knows, then cutting that down to what the reader may see. The published set
 * and the links are read first, under the row store's guard, and used after it is released. Paths
 * are compared as space paths without outer slashes, while entries carry bare names, so the two
 * are joined again wherever a set or map is asked. A frame's own folder is walked separately, from
 * disk alone.
 */
#include "door/tree_verbs.hpp"

#include <algorithm>
#include <system_error>

#include "door/forward.hpp"
#include "door/line.hpp"
#include "door/signers.hpp"
#include "model/keeper.hpp"
#include "model/space_paths.hpp"
#include "rows/published.hpp"
#include "rows/row_readers.hpp"
#include "store/sync_state.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_files_table = "_files";

// Strips every slash at both ends: "//a/b/" gives "a/b" and "/" gives nothing. The result points
// into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

// The space path of a name in a folder: the bare name at the root.
std::string path_in(std::string_view folder, std::string_view name) {
    const std::string_view base = trimmed(folder);
    // Without this case a name at the root would start with a slash, unlike the other space paths
    // built here.
    if (base.empty()) return std::string(name);
    return std::string(base) + "/" + std::string(name);
}

void keep_reached(std::vector<space::Entry>& list, std::string_view folder, const space::Published& published) {
    std::erase_if(list, [&](const space::Entry& e) { return !published.reaches(path_in(folder, e.name)); });
}

}  // namespace

ordered_json entries_json(const std::vector<space::Entry>& list) {
    // Made an array from the start, so that an empty listing answers [] and not null.
    ordered_json out = ordered_json::array();
    for (const auto& entry : list) out.push_back(entry.to_json());
    return out;
}

space::Published reader_published(const LiveSpace& live, const store::Store& rows, bool has_role,
                                  const std::optional<std::string>& scope, std::optional<space::Reach> reach) {
    space::Published read = space::Published::of(rows);
    // Tested before the stranger case, so a reader with a scope gets the opened view even in an
    // open space.
    if (scope) return std::move(read).opened(*scope, reach);
    if (stranger_in_open(live, has_role)) return std::move(read).in_open_space();
    return read;
}

std::vector<space::Entry> listed_level(const LiveSpace& live, const fs::path& on_disk, std::string_view folder,
                                       const space::Published& published, const space::Links& links, bool has_role) {
    std::vector<space::Entry> list = space::list_level(on_disk, live.access->env());
    space::with_links(list, links, trimmed(folder));
    // Must follow with_links, so that the link roots it adds are judged as well as links found on
    // disk.
    std::erase_if(list, [&](const space::Entry& e) {
        return e.kind == space::Entry::Kind::link && !reachable_here(live, links, path_in(folder, e.name));
    });
    space::mark_published(list, trimmed(folder), published);
    if (!has_role) keep_reached(list, folder, published);
    for (auto& entry : list) {
        entry.path.reset();
        if (!has_role) entry.by.reset();
    }
    return list;
}

// For the folder "docs", the rows "docs/a.txt" and "docs/img/b.png" give a file "a.txt" with its
// size and a folder "img". With no file log here the list is empty.
std::vector<space::Entry> away_entries(const LiveSpace& live, std::string_view folder) {
    std::vector<space::Entry> found;
    auto shelf = live.shelf_if_any(Shelf{Shelf::Table{std::string(k_files_table)}});
    if (!shelf || !*shelf) return found;
    const std::string base(trimmed(folder));
    std::vector<std::pair<std::string, store::sync::FileOp>> rows;
    {
        // Held only while the rows are copied out; the path work below needs no guard.
        auto held = (*shelf)->lock();
        for (const auto& op : held->list("")) {
            if (!op.value) continue;
            auto file = store::sync::FileOp::parse(*op.value);
            if (!file || file->del || file->table) continue;
            rows.emplace_back(std::string(op.key), std::move(*file));
        }
    }
    for (const auto& [key, file] : rows) {
        auto safe = space::safe_path(key);
        if (!safe) continue;
        std::string rest = space::wire_path(*safe);
        if (!base.empty()) {
            // The slash keeps "docs" from matching "docs2/x". For "docs/img/b.png" the erase then
            // drops five characters and leaves "img/b.png".
            if (!rest.starts_with(base + "/")) continue;
            rest.erase(0, base.size() + 1);
        }
        if (rest.empty()) continue;
        const std::size_t slash = rest.find('/');
        // Without a slash the position is npos, and substr then takes the whole rest as the name.
        const std::string name = rest.substr(0, slash);
        // Many files below one folder share its first name, so the folder is entered once.
        if (std::ranges::any_of(found, [&](const space::Entry& e) { return e.name == name; })) continue;
        space::Entry entry;
        entry.name = name;
        entry.dir = slash != std::string::npos;
        entry.bytes = entry.dir ? 0 : file.n;
        // A folder is known only as part of some file's path, so it carries neither a size nor the
        // away mark.
        entry.away = !entry.dir;
        found.push_back(std::move(entry));
    }
    return found;
}

std::vector<space::Entry> with_away(std::vector<space::Entry> list, const std::vector<space::Entry>& away,
                                    const space::Published& published, std::string_view folder) {
    for (const auto& entry : away) {
        // What the list already holds wins over the log's entry of the same name.
        if (std::ranges::none_of(list, [&](const space::Entry& e) { return e.name == entry.name; }))
            list.push_back(entry);
    }
    // The entries just added have not been marked yet, so marking runs over the joined list.
    space::mark_published(list, trimmed(folder), published);
    space::sort_entries(list);
    return list;
}

void name_link_devices(const LiveSpace& live, const space::Links& links, std::string_view folder,
                       std::vector<space::Entry>& list) {
    auto link = live.daemon.lock();
    // Names are an extra: without the daemon the listing goes out without them.
    if (!link) return;
    for (auto& entry : list) {
        if (entry.kind != space::Entry::Kind::link) continue;
        auto row = links.find(path_in(folder, entry.name));
        if (row == links.end()) continue;
        if (auto name = link->device_named(row->second.origin)) entry.device_name = std::move(*name);
    }
}

ordered_json listed_files(const fs::path& root) {
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::vector<fs::path> stack{root};
    // The limit counts files as the walk meets them and sorting comes after, so in a larger folder
    // the walk decides which ones are listed.
    while (!stack.empty() && files.size() < k_files_max) {
        // A copy, because pop_back destroys the element.
        const fs::path folder = stack.back();
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        // A folder that cannot be opened is passed over and the walk goes on with the rest.
        if (ec) continue;
        for (; it != fs::directory_iterator() && files.size() < k_files_max; it.increment(ec)) {
            if (ec) break;
            const fs::path& path = it->path();
            const std::string name = utf8_replace_bad_bytes(path.filename().string());
            // Also keeps the walk out of hidden folders, since they are never stacked.
            if (name.starts_with('.')) continue;
            std::string relative = utf8_replace_bad_bytes(path.lexically_relative(root).generic_string());
            std::ranges::replace(relative, '\\', '/');
            std::error_code kind_ec;
            // Does not follow links, so a link counts as neither folder nor file and cannot lead
            // the walk outside or in circles.
            const fs::file_status status = it->symlink_status(kind_ec);
            if (kind_ec) continue;
            if (fs::is_directory(status)) {
                // Compared with the whole relative path, so "src/data" is still walked.
                if (relative != "data") stack.push_back(path);
            } else if (fs::is_regular_file(status)) {
                std::error_code size_ec;
                const std::uintmax_t size = fs::file_size(path, size_ec);
                if (!size_ec && size <= k_files_file_max) files.emplace_back(std::move(relative), size);
            }
        }
    }
    std::ranges::sort(files);
    ordered_json out = ordered_json::array();
    for (auto& [path, bytes] : files) out.push_back(ordered_json{{"path", std::move(path)}, {"bytes", bytes}});
    return out;
}

Reply verb_tree(Asked& a) {
    const LiveSpace& live = a.live;
    auto decoded = percent_decode(a.first_word);
    if (!decoded) return Reply::text(400, "bad name");
    auto safe = space::safe_path(*decoded);
    if (!safe) return Reply::text(403, "forbidden");
    const std::string path = space::wire_path(*safe);
    const bool has_role = a.role.has_value();

    space::Published published;
    space::Links links;
    if (live.rows) {
        auto rows = live.rows->lock();
        published = reader_published(live, *rows, has_role, a.ctx.scope, a.ctx.reach);
        links = space::links_in(*rows);
    }
    // Stands before any look at the disk, so an unpublished path gets the same answer whether or
    // not it exists. The root passes, and its entries are filtered one by one.
    if (!has_role && !path.empty() && !published.reaches(path)) return Reply::text(404, "not found");

    const bool limited = a.named_session && !live.draws(a.named_session->id);
    // Asks both the rows and the disk, so a link known to just one of them is refused too.
    if (limited && !path.empty() && (space::link_over(links, path) || space::linked_on_disk(live.folder, path)))
        return Reply::text(403, "a frame reaches nothing linked in: it lies on its linker's drive");

    const bool away_wanted = logs_only(live) || out_of_room(live);
    // A function, not a value, so the file log is read only on the branches that need it.
    auto filtered_away = [&] {
        std::vector<space::Entry> away = away_entries(live, path);
        if (!has_role) keep_reached(away, path, published);
        return away;
    };

    // Must come before fs::status, which follows symbolic links.
    if (!reachable_here(live, links, path)) return Reply::text(404, "not found");
    std::error_code ec;
    const fs::file_status status = fs::status(live.folder / *safe, ec);
    if (ec || !fs::exists(status)) {
        // The log is asked first; only when it knows nothing below the path is the linker tried.
        if (away_wanted) {
            if (auto away = filtered_away(); !away.empty())
                return Reply::json(200, entries_json(with_away({}, away, published, path)));
        }
        return from_the_linker(live, links, path, true);
    }
    if (!fs::is_directory(status)) return Reply::text(400, "that is not a folder");

    std::vector<space::Entry> list = listed_level(live, live.folder / *safe, path, published, links, has_role);
    // The refusal above covers paths inside a link; this drops the link roots lying in the listed
    // folder itself.
    if (limited) std::erase_if(list, [](const space::Entry& e) { return e.kind == space::Entry::Kind::link; });
    if (away_wanted) list = with_away(std::move(list), filtered_away(), published, path);
    // In an own space the gate's owner flag decides, in a copy only the copy_keeper state; any
    // other state names no devices.
    const bool owner = a.replica == ReplicaState::own ? a.owner : a.replica == ReplicaState::copy_keeper;
    if (owner) name_link_devices(live, links, path, list);
    return Reply::json(200, entries_json(list));
}

}  // namespace tarnwick::door
