// A live space's stores beyond its rows, opened on demand under their shelf
// names and kept open for the next request.

#include <filesystem>

#include "door/live_space.hpp"
#include "door/reply.hpp"
#include "model/row_values.hpp"
#include "store/walk.hpp"
#include "util/log.hpp"

namespace tarnwick::door {

namespace fs = std::filesystem;

namespace {

// Takes just a bare name: "_files" is hidden, while "a/_files" and "" are not. The empty check
// comes first because front() on an empty view is undefined.
bool hidden_table(std::string_view name) {
    return !name.empty() && name.front() == '_' && name.find('/') == std::string_view::npos;
}

// The error_code overload keeps a failed look from throwing; a path that cannot be checked reads
// as absent.
bool present_on_disk(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// Whether a visible table's file would lie in a folder linked into the space.
bool in_linked_folder(const LiveSpace& live, std::string_view name) {
    // Hidden tables sit outside the link rule, and a space without rows has no links to read, so
    // both answer no.
    if (hidden_table(name) || !live.rows) return false;
    space::Links links;
    {
        auto rows = live.rows->lock();
        for (const auto& op : rows->list("link/")) {
            // An op without a value is a removed link, and a row that does not parse is passed
            // over. Cutting five characters drops "link/", so "link/a/b" is held as "a/b".
            if (!op.value) continue;
            if (auto link = space::Link::parse(*op.value)) links.emplace(std::string(op.key.substr(5)), *link);
        }
    }
    return space::link_over(links, std::string(name) + ".table.jsonl").has_value();
}

// Hands the daemon link back through `link` beside the folder, so the caller goes on with the same
// daemon that was checked here. `link` may be null when this fails.
Result<fs::path> frame_folder(const LiveSpace& live, const std::string& session,
                              std::shared_ptr<DaemonLink>& link) {
    link = live.daemon.lock();
    if (!link) return std::unexpected(gone());
    fs::path folder = live.frame_store_folder(session);
    if (folder.empty()) return fail(ErrorKind::io, "a frame held in a space keeps no store of its own");
    return folder;
}

}  // namespace

Result<std::shared_ptr<RowStore>> LiveSpace::shelf(const Shelf& which) const {
    if (std::holds_alternative<Shelf::Rows>(which.value)) {
        if (!rows) return fail(ErrorKind::internal, "this space has no row store");
        return rows;
    }
    if (const auto* data = std::get_if<Shelf::FrameData>(&which.value)) {
        std::shared_ptr<DaemonLink> link;
        auto folder = TRY(frame_folder(*this, data->session, link));
        return link->frame_store_at(folder, true);
    }
    // The log's path is the map key, so shelf_if_any, shelf_open and forget must arrive at the
    // same string to find the store.
    const std::string key = TRY(shelf_log(folder, which)).string();
    {
        std::lock_guard lock(shelves_mutex_);
        if (auto found = shelves_.find(key); found != shelves_.end()) return found->second;
    }
    auto paths = TRY(shelf_paths(folder, which));
    const auto* table = std::get_if<Shelf::Table>(&which.value);
    bool fresh_table = false;
    std::shared_ptr<RowStore> opened;
    {
        // Held across the whole open so that two callers cannot open one log twice. The map's own
        // mutex is taken just for moments inside it, so finding a store that is already open does
        // not wait for file work. Take opening_ before shelves_mutex_, never the other way round.
        std::lock_guard opening(opening_);
        {
            std::lock_guard lock(shelves_mutex_);
            // A second look is needed: another caller may have opened this shelf while this one
            // waited for opening_.
            if (auto found = shelves_.find(key); found != shelves_.end()) return found->second;
        }
        if (table && in_linked_folder(*this, table->name))
            return fail(ErrorKind::forbidden, "a table is never kept in a linked folder");
        // Must be read before the open below, after which the log may exist and the table would no
        // longer look new.
        fresh_table = table && !present_on_disk(paths.log);
        // An error from the daemon ends the call, but a missing daemon or an empty store from it
        // falls through to opening the log here.
        if (auto link = daemon.lock()) opened = TRY(link->shared_store(paths));
        if (!opened) {
            auto store = store::Store::open_with(paths.log, paths.meta, door, store::Compaction::allowed);
            if (!store) return std::unexpected(store.error().to_error());
            opened = std::make_shared<RowStore>(std::move(*store));
        }
        std::lock_guard lock(shelves_mutex_);
        shelves_.emplace(key, opened);
    }
    // Runs with both locks let go. A failure is only logged, because the store is open and usable
    // by now.
    if (fresh_table) {
        auto link = daemon.lock();
        const std::string file = table->name + ".table.jsonl";
        if (link && store::sync::table_of(file)) {
            if (auto logged = link->log_table(address, folder, file); !logged)
                diag(address, "table " + file + ": " + logged.error().message);
        }
    }
    return opened;
}

// Looks without creating: a successful result may hold a null pointer, meaning no log on disk, so
// callers check the result and then the pointer.
Result<std::shared_ptr<RowStore>> LiveSpace::shelf_if_any(const Shelf& which) const {
    if (std::holds_alternative<Shelf::Rows>(which.value)) return shelf(which);
    if (const auto* data = std::get_if<Shelf::FrameData>(&which.value)) {
        std::shared_ptr<DaemonLink> link;
        auto folder = TRY(frame_folder(*this, data->session, link));
        return link->frame_store_at(folder, false);
    }
    const fs::path log = TRY(shelf_log(folder, which));
    {
        std::lock_guard lock(shelves_mutex_);
        if (auto found = shelves_.find(log.string()); found != shelves_.end()) return found->second;
    }
    if (!present_on_disk(log)) return std::shared_ptr<RowStore>();
    return shelf(which);
}

// Never opens anything. A frame's own data store is not kept in this map, so it gives null, as
// does a shelf whose paths cannot be formed.
std::shared_ptr<RowStore> LiveSpace::shelf_open(const Shelf& which) const {
    if (std::holds_alternative<Shelf::Rows>(which.value)) return rows;
    if (std::holds_alternative<Shelf::FrameData>(which.value)) return nullptr;
    auto paths = shelf_paths(folder, which);
    if (!paths) return nullptr;
    std::lock_guard lock(shelves_mutex_);
    auto found = shelves_.find(paths->log.string());
    return found == shelves_.end() ? nullptr : found->second;
}

void LiveSpace::forget(const Shelf& which) const {
    if (std::holds_alternative<Shelf::FrameData>(which.value)) return;
    auto paths = shelf_paths(folder, which);
    if (!paths) return;
    std::lock_guard lock(shelves_mutex_);
    // Drops the map's share alone; a request still holding the store keeps it alive until it lets
    // go.
    shelves_.erase(paths->log.string());
}

void LiveSpace::forget_under(std::string_view space_path) const {
    // relative_path strips a leading "/", since joining an absolute path would replace the folder.
    // "/a/b" gives a/b under the folder, and the next line gives a/b.table.jsonl.
    const fs::path under = folder / fs::path(std::string(space_path)).relative_path();
    const fs::path table = folder / fs::path(std::string(space_path) + ".table.jsonl").relative_path();
    // Compares whole components, so "docs" covers "docs/x" but not "docs2/x", which a plain string
    // prefix would also match.
    auto starts_with = [](const fs::path& path, const fs::path& prefix) {
        auto p = path.begin();
        for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
            if (q->empty()) continue;  // a trailing separator
            if (p == path.end() || *p != *q) return false;
        }
        return true;
    };
    std::lock_guard lock(shelves_mutex_);
    std::erase_if(shelves_, [&](const auto& entry) {
        const fs::path path(entry.first);
        // The table named by the path lies beside that folder, not in it, so it needs its own
        // test.
        return starts_with(path, under) || path.lexically_normal() == table.lexically_normal();
    });
}

std::vector<fs::path> LiveSpace::open_logs() const {
    std::lock_guard lock(shelves_mutex_);
    std::vector<fs::path> out;
    out.reserve(shelves_.size());
    for (const auto& [log, store] : shelves_) out.emplace_back(log);
    return out;
}

std::size_t LiveSpace::open_shelves() const {
    std::lock_guard lock(shelves_mutex_);
    return shelves_.size();
}

}  // namespace tarnwick::door
