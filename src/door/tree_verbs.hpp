#pragma once
// What a reader browses of a space folder: one level at a time (`TREE`),
// with the files the space's log knows but this disk does not hold, and a
// frame's own folder whole (`FILES`).
//
// Request thread, after the gate. The row-store lock is held only while the
// published set and the link rows are read; the listings read the disk and
// block, holding nothing. Nothing here writes.

#include <filesystem>
#include <string_view>
#include <vector>

#include "door/gate.hpp"
#include "model/listing.hpp"
#include "model/row_values.hpp"
#include "util/json.hpp"

namespace tarnwick::space {
struct Published;
}

namespace tarnwick::door {

// Files a `FILES` answer lists, at most.
inline constexpr std::size_t k_files_max = 2048;
// Files larger than this are left out of `FILES`.
inline constexpr std::uint64_t k_files_file_max = 64ull * 1024 * 1024;

// The published set a reader sees: with the thing the reader's link opened
// (`scope`, with its reach) opened too; else, for a stranger in an open
// space, as strangers there see it; else as the rows say. The caller holds
// the row store's lock.
space::Published reader_published(const LiveSpace& live, const store::Store& rows, bool has_role,
                                  const std::optional<std::string>& scope, std::optional<space::Reach> reach);

// One level of the space folder `folder` (a space path) on disk at `on_disk`:
// its entries, the link roots placed in it, published marks; for a visitor
// without a role only what the published set reaches, and no "by". "path"
// is never kept, and a symbolic link is listed only where a request may
// reach through it (`reachable_here`): a link root the space's rows name.
std::vector<space::Entry> listed_level(const LiveSpace& live, const std::filesystem::path& on_disk,
                                       std::string_view folder,
                                       const space::Published& published, const space::Links& links, bool has_role);

// The files and folders one level below `folder` that the space's file log
// knows (deletions and table logs left out); the first row of a name wins.
std::vector<space::Entry> away_entries(const LiveSpace& live, std::string_view folder);

// `list` with each away entry of a name it does not hold, marked published
// and sorted in listing order.
std::vector<space::Entry> with_away(std::vector<space::Entry> list, const std::vector<space::Entry>& away,
                                    const space::Published& published, std::string_view folder);

// Names the devices that keep the link roots of `list`, for the owner.
void name_link_devices(const LiveSpace& live, const space::Links& links, std::string_view folder,
                       std::vector<space::Entry>& list);

// Every file under a frame's folder with its size, {"path", "bytes"}, by
// path: hidden names, the top-level "data" folder, links and files over
// 64 MiB left out; at most 2,048.
ordered_json listed_files(const std::filesystem::path& root);

// A listing as the door answers it: a JSON list of entries.
ordered_json entries_json(const std::vector<space::Entry>& list);

Reply verb_tree(Asked& asked);  // TREE

}  // namespace tarnwick::door
