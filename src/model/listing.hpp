#pragma once
// One level of a space folder as listing entries, for the owner's views and
// the door's tree and file list: what lies in the folder on disk, the link
// roots that stand in it, and which linked folder a path crosses on disk.
//
// A listing never shows a hidden name or `_library`, holds at most
// `k_listing_max` entries of the folder however large it is (the rest are
// not read), and is ordered folders first, then by name after full Unicode
// lower-casing, stably. `list_level` and `linked_on_disk` block on the file
// system through the Env; they examine symbolic links but never list or
// read through them. The rest are pure. Nothing is locked.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/row_values.hpp"
#include "util/env.hpp"
#include "util/json_fwd.hpp"

namespace tarnwick::space {

// Entries of one folder that a listing keeps, at most.
inline constexpr std::size_t k_listing_max = 4096;

// One entry of a folder listing. Written as JSON, never read back.
struct Entry {
    // "own": a file or folder of the space; "link": a linked folder or a
    // symbolic link.
    enum class Kind { own, link };

    std::string name{};                     // invalid UTF-8 replaced
    Kind kind = Kind::own;
    std::optional<std::string> path{};        // a symbolic link's target as read from disk
    bool dir = false;                       // a link to a folder counts as a folder
    std::uint64_t bytes = 0;                // a file's size; a linked folder's from its row
    bool missing = false;                   // cannot be examined (a link whose target is gone)
    std::optional<std::string> by{};          // who linked a linked folder (a DID)
    bool away = false;                      // known only from its link row
    std::optional<std::string> device_name{}; // set by callers
    bool frame = false;                     // a folder holding a file "frame.json"
    bool published = false;                 // set by `mark_published`
    std::optional<std::string> reach{};       // "open", "link" or "members"
    std::optional<std::uint64_t> modified{};  // whole seconds since the Unix epoch

    // Keys in this order; `path`, `by`, `device_name`, `reach` and
    // `modified` only when present, `away` and `frame` only when true.
    ordered_json to_json() const;
    std::string to_text() const;
    bool operator==(const Entry&) const = default;
};

const char* to_string(Entry::Kind kind);

// The entries of a folder on disk, in listing order. A folder that cannot be
// read lists as empty; an entry that cannot be examined is left out. Each
// entry is examined without following links, then following them for what
// it leads to (kind, size, time, a "frame.json" inside).
std::vector<Entry> list_level(const std::filesystem::path& folder, Env& env = Env::system());

// Adds to a listing of the folder at `folder` (a space path) the link roots
// whose parent is that folder, in name order: an entry of that name already
// listed as a link learns who linked it, one listed as the space's own is
// left alone, and a root not on disk is added as away. A root whose name is
// hidden or `_library` is not listed. Sorts the whole listing again.
void with_links(std::vector<Entry>& listing, const Links& links, std::string_view folder);

// Listing order: folders first, then by name after full Unicode
// lower-casing, byte by byte; names equal so keep their order.
void sort_entries(std::vector<Entry>& listing);

// The space path (wire form) of the first symbolic link met walking the
// path's names down from the space folder, examining each without following
// it; a step that cannot be examined is passed over. None when no step is a
// link, or when the path is not a relative one (a NUL byte or a ".." name).
std::optional<std::string> linked_on_disk(const std::filesystem::path& space_folder, std::string_view space_path,
                                          Env& env = Env::system());

// Whether a space path may be read, listed or written on this disk: walking
// its names down from the space folder (each examined without following
// it), every symbolic link met is a link root that `links` names (a folder
// linked in through the entries route), and once such a link is crossed,
// the place the path resolves to lies outside `kept_out` (this program's own
// data: every profile, with its vault and keys), whatever the links.
// Any other symbolic link bars the path. The first name not on disk ends
// the walk: what is made there is made beneath the last one examined. False
// for a path that is not a relative one.
bool reachable(const std::filesystem::path& space_folder, std::string_view space_path, const Links& links,
               const std::filesystem::path& kept_out, Env& env = Env::system());

}  // namespace tarnwick::space
