/*
 * Lists one level of a folder as entries, writes entries as JSON and answers questions about the
 * links on a path. `list_level` examines the shown names on disk and sorts the result;
 * `with_links` then merges in the recorded links that belong to the same folder and sorts again.
 * `to_text` writes by hand what `to_json` builds as a value. `linked_on_disk` and `reachable` walk
 * a path name by name from the space folder, asking about each name without following it, so that
 * a link is noticed before anything behind it is looked at.
 */
#include "model/listing.hpp"

#include <algorithm>
#include <numeric>

#include "model/space_paths.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::space {
namespace fs = std::filesystem;

namespace {

// What one name of the folder is, its links followed for what they lead to.
Entry examine(const fs::path& folder, const Listed& listed, Env& env) {
    Entry e;
    e.name = utf8_replace_bad_bytes(listed.name);
    // The disk is asked with the raw name; the repaired one in `e.name` may match no file.
    const fs::path at = folder / listed.name;
    if (listed.info.kind == FileKind::link) {
        e.kind = Entry::Kind::link;
        if (auto target = env.read_link(at)) e.path = utf8_replace_bad_bytes(*target);
    }
    const auto followed = env.info(at, Follow::links);
    // A link whose target is gone still gets an entry, marked missing, with its kind and any
    // target text already set.
    if (!followed || !followed->exists()) {
        e.missing = true;
        return e;
    }
    e.dir = followed->kind == FileKind::folder;
    e.bytes = e.dir ? 0 : followed->size;
    if (e.dir) {
        const auto manifest = env.info(at / "frame.json", Follow::links);
        e.frame = manifest && manifest->kind == FileKind::file;
    }
    // A time before 1970 is negative and stays unset: cast to unsigned, -1 would become
    // 18446744073709551615.
    if (followed->mtime_s >= 0) e.modified = static_cast<std::uint64_t>(followed->mtime_s);
    return e;
}

// A name a listing never shows.
bool unlisted(std::string_view name) { return is_hidden(name) || name == k_library; }

}  // namespace

const char* to_string(Entry::Kind kind) { return kind == Entry::Kind::link ? "link" : "own"; }

// Member names, order and conditions must stay in step with `to_text`, which falls back to this
// form for some entries; a member added to one belongs in both.
ordered_json Entry::to_json() const {
    ordered_json out = ordered_json::object();
    out["name"] = name;
    out["kind"] = to_string(kind);
    if (path) out["path"] = *path;
    out["dir"] = dir;
    out["bytes"] = bytes;
    out["missing"] = missing;
    if (by) out["by"] = *by;
    if (away) out["away"] = true;
    if (device_name) out["device_name"] = *device_name;
    if (frame) out["frame"] = true;
    out["published"] = published;
    if (reach) out["reach"] = *reach;
    if (modified) out["modified"] = *modified;
    return out;
}

namespace {

// A JSON string as the compact writer gives it: minimal escapes, other
// controls as \u00xx, everything else as its bytes. Only for valid UTF-8.
void put_entry_string(std::string& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        // `char` may be signed, and then a UTF-8 byte such as 0xC3 would be negative and be taken
        // for a control below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(k_hex[c >> 4]);
                    out.push_back(k_hex[c & 0xf]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

// Written straight rather than through a JSON value: a level of a few
// thousand entries is answered on every look at a folder. Text that is not
// valid UTF-8 (a link's target) goes the long way, which replaces it.
std::string Entry::to_text() const {
    // An absent text counts as valid. Each text member needs its check here, as `put_entry_string`
    // copies bytes of 0x80 and above unexamined.
    const auto valid = [](const std::optional<std::string>& text) { return !text || utf8_valid(*text); };
    if (!utf8_valid(name) || !valid(path) || !valid(by) || !valid(device_name) || !valid(reach))
        return to_compact(to_json());
    std::string out;
    out.reserve(96 + name.size() + (path ? path->size() : 0) + (by ? by->size() : 0));
    const auto key = [&out](std::string_view name_of_key) {
        // The first key finds `out` empty and opens the object; later ones write a comma. So
        // nothing may be written to `out` before the first key.
        out.push_back(out.empty() ? '{' : ',');
        out.push_back('"');
        out += name_of_key;
        out += "\":";
    };
    const auto flag = [&out](bool value) { out += value ? "true" : "false"; };
    key("name");
    put_entry_string(out, name);
    key("kind");
    put_entry_string(out, to_string(kind));
    if (path) {
        key("path");
        put_entry_string(out, *path);
    }
    key("dir");
    flag(dir);
    key("bytes");
    out += std::to_string(bytes);
    key("missing");
    flag(missing);
    if (by) {
        key("by");
        put_entry_string(out, *by);
    }
    if (away) {
        key("away");
        flag(true);
    }
    if (device_name) {
        key("device_name");
        put_entry_string(out, *device_name);
    }
    if (frame) {
        key("frame");
        flag(true);
    }
    key("published");
    flag(published);
    if (reach) {
        key("reach");
        put_entry_string(out, *reach);
    }
    if (modified) {
        key("modified");
        out += std::to_string(*modified);
    }
    out.push_back('}');
    return out;
}

std::vector<Entry> list_level(const fs::path& folder, Env& env) {
    std::vector<Entry> out;
    // A folder that cannot be read lists as empty: the caller shows nothing.
    (void)env.list_each(folder, Follow::links, [&](const Listed& listed) {
        if (unlisted(listed.name)) return true;
        out.push_back(examine(folder, listed, env));
        // The cap counts shown entries in the order the folder yields them, before sorting, so a
        // listing cut short need not hold the alphabetically first names.
        return out.size() < k_listing_max;
    });
    sort_entries(out);
    return out;
}

void sort_entries(std::vector<Entry>& listing) {
    // Lower-case each name once rather than in every comparison.
    std::vector<std::string> lowered;
    lowered.reserve(listing.size());
    for (const auto& e : listing) lowered.push_back(unicode_lower(e.name));
    // Positions are sorted instead of entries, so that `lowered` keeps matching `listing` during
    // the comparisons. Files `b` and `A` and a folder `z` end up as `z`, `A`, `b`. Names equal in
    // lower case keep their incoming order.
    std::vector<std::size_t> order(listing.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (listing[a].dir != listing[b].dir) return listing[a].dir;
        return lowered[a] < lowered[b];
    });
    std::vector<Entry> sorted;
    sorted.reserve(listing.size());
    for (const std::size_t i : order) sorted.push_back(std::move(listing[i]));
    listing = std::move(sorted);
}

void with_links(std::vector<Entry>& listing, const Links& links, std::string_view folder) {
    // Lets `docs/` match the parent `docs` cut from a link's path below.
    folder = trim_slashes(folder);
    for (const auto& [root, link] : links) {
        const auto slash = root.rfind('/');
        // For `docs/a/b` the parent is `docs/a` and the last name `b`; for `b` alone the parent is
        // empty, which matches the top level. Cutting a view instead of the string keeps both
        // results pointing into the map's key, not into a temporary.
        const std::string_view parent = slash == std::string::npos ? std::string_view{} : std::string_view(root).substr(0, slash);
        const std::string_view last = slash == std::string::npos ? std::string_view(root) : std::string_view(root).substr(slash + 1);
        // Link rows come from other devices: their names keep to the rule
        // that hidden names are never listed.
        if (parent != folder || last.empty() || unlisted(last)) continue;
        const auto held = std::ranges::find_if(listing, [&](const Entry& e) { return e.name == last; });
        if (held != listing.end()) {
            // A name already listed gets no second row. If it is a link it learns who made it; an
            // entry of the other kind is left unchanged.
            if (held->kind == Entry::Kind::link && !link.linked_by.empty()) held->by = link.linked_by;
            continue;
        }
        Entry e;
        e.name = utf8_replace_bad_bytes(last);
        e.kind = Entry::Kind::link;
        e.dir = link.dir;
        e.bytes = link.bytes;
        if (!link.linked_by.empty()) e.by = link.linked_by;
        e.away = true;
        listing.push_back(std::move(e));
    }
    sort_entries(listing);
}

// Gives the path of the first link met from the top: with `a/b` a link, `a/b/c` gives `a/b`. A
// refused path and a path without links both give none.
std::optional<std::string> linked_on_disk(const fs::path& space_folder, std::string_view space_path, Env& env) {
    const auto relative = door::safe_relative(space_path);
    if (!relative) return std::nullopt;
    fs::path at = space_folder;
    fs::path walked;
    for (const auto& name : *relative) {
        at /= name;
        walked /= name;
        const auto info = env.info(at, Follow::no_links);
        if (info && info->kind == FileKind::link) return wire_path(walked);
    }
    return std::nullopt;
}

// A link on the way must be recorded under its own path, not its target's, and the place the path
// then leads to must not lie in `kept_out`. A path that cannot be resolved for that test counts as
// not reachable.
bool reachable(const fs::path& space_folder, std::string_view space_path, const Links& links, const fs::path& kept_out,
               Env& env) {
    const auto relative = door::safe_relative(space_path);
    if (!relative) return false;
    fs::path at = space_folder;
    fs::path walked;
    bool crossed = false;
    for (const auto& name : *relative) {
        at /= name;
        walked /= name;
        const auto info = env.info(at, Follow::no_links);
        // `at` ends at this first missing name. If no link was crossed before it, the answer is
        // true although nothing is there.
        if (!info || !info->exists()) break;
        if (info->kind != FileKind::link) continue;
        if (!links.contains(wire_path(walked))) return false;
        crossed = true;
    }
    if (!crossed || kept_out.empty()) return true;
    std::error_code ec;
    // `weakly_canonical` accepts a path whose end is missing, which the early `break` can leave.
    // Both sides are resolved, so that links in either do not mislead the comparison.
    const fs::path lands = fs::weakly_canonical(at, ec);
    if (ec) return false;
    const fs::path barred = fs::weakly_canonical(kept_out, ec);
    if (ec) return false;
    return !path_holds(barred, lands);
}

}  // namespace tarnwick::space
