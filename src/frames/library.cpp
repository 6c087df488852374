/*
 * Finds frame folders on disk, turns each manifest that loads into an Offer, writes offers as JSON
 * and refreshes the built-in frames in a profile. on_disk and find_on_disk go through the same
 * sources in the same order: the profile's frames folder, the shipped control room, then the
 * folders listed in frames.json. The first offer with an id wins, so a change to one function's
 * order or tests belongs in the other too. shipped_root finds the folder of shipped frames, and
 * sync_bundled copies from such a folder into the profile. Nothing is cached: each call reads the
 * disk again.
 */
#include "frames/library.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "frames/fingerprint.hpp"
#include "frames/manifest.hpp"
#include "frames/remix.hpp"
#include "model/space_paths.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace tarnwick::usage {

// The two times are left out when unset rather than written as null. append_json writes this same
// object by hand, so members and order must agree.
ordered_json to_json(const Summary& summary) {
    ordered_json out = ordered_json::object();
    out["opens30"] = summary.opens30;
    out["total"] = summary.total;
    if (summary.last_opened) out["last_opened"] = *summary.last_opened;
    if (summary.first_used) out["first_used"] = *summary.first_used;
    return out;
}

}  // namespace tarnwick::usage

namespace tarnwick::library {

namespace {

// Makes any file name fit for JSON by replacing bytes that are not UTF-8. Two different folder
// names can therefore give the same text, and so the same id.
std::string library_text(const fs::path& path) { return utf8_replace_bad_runs(path.native()); }

// symlink_status does not follow links, so a link to a folder answers false here.
bool real_folder(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

Result<void> io_error_at(const fs::path& path, const std::error_code& ec) {
    return fail(ErrorKind::io, library_text(path) + ": " + ec.message());
}

// Every entry of the copy but `data`: real folders whole, everything else
// (a link to a folder included) as one entry, so nothing outside the copy
// is ever reached.
Result<void> empty_but_data(const fs::path& copy) {
    std::error_code ec;
    fs::directory_iterator it(copy, ec);
    if (ec) return {};  // not a readable folder: nothing to clear
    // Collected first and removed afterwards, so the folder does not change under its own
    // iterator.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return io_error_at(copy, ec);
        if (it->path().filename() != "data") entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end one, which leaves the loop before the
    // check inside it runs; the error is caught here.
    if (ec) return io_error_at(copy, ec);
    for (const auto& entry : entries) {
        if (real_folder(entry)) fs::remove_all(entry, ec);
        else fs::remove(entry, ec);
        if (ec) return io_error_at(entry, ec);
    }
    return {};
}

// Brings one built-in copy up to date. A real folder with the source's fingerprint is left alone;
// a copy marked as modified by its user is moved aside; a link is removed; another folder is
// emptied except for `data`. An absent copy goes straight to the copying at the end.
Result<void> refresh_built_in(const fs::path& source, const fs::path& library, std::string_view name) {
    const fs::path copy = library / std::string(name);
    std::error_code ec;
    const auto kind = fs::symlink_status(copy, ec).type();
    const bool is_link = kind == fs::file_type::symlink;
    // Only a real folder can pass as current. A link is replaced even if what it leads to matches
    // the source.
    if (kind == fs::file_type::directory && updates::fingerprint(copy) == updates::fingerprint(source)) return {};
    if (kind != fs::file_type::not_found && kind != fs::file_type::none) {
        if (auto manifest = Manifest::load(copy); manifest && manifest->modified_by_user) {
            // The person's own version lives on beside it as a frame of its own.
            const fs::path aside = TRY(remix::fresh_dir(library, name));
            // The name must be free before the rename: when the copy is a link, it cannot be
            // renamed onto an existing folder. fs::remove fails on a folder with something in it,
            // so no content is lost here.
            fs::remove(aside, ec);
            if (ec) return io_error_at(aside, ec);
            fs::rename(copy, aside, ec);
            if (ec) return io_error_at(copy, ec);
        } else if (is_link) {
            fs::remove(copy, ec);  // the link only, never what it leads to
            if (ec) return io_error_at(copy, ec);
        } else {
            TRY(empty_but_data(copy));
        }
    }
    return remix::copy_dir(source, copy, remix::Skip::data_and_git);
}

}  // namespace

// Empty texts and unset optionals are left out, while the lists are written even when empty.
// `wants_keys` and `local_ports` are not written at all.
ordered_json to_json(const Offer& offer) {
    ordered_json out = ordered_json::object();
    out["id"] = offer.id;
    out["name"] = offer.name;
    if (!offer.description.empty()) out["description"] = offer.description;
    out["source"] = offer.source;
    out["type"] = offer.type;
    if (offer.presents) out["presents"] = std::string(to_string(*offer.presents));
    if (offer.folder) out["folder"] = library_text(*offer.folder);
    if (offer.follows) out["follows"] = *offer.follows;
    out["instances"] = offer.instances;
    out["trying"] = offer.trying;
    out["tags"] = offer.tags;
    out["opens"] = offer.opens;
    out["opens_folders"] = offer.opens_folders;
    out["usage"] = usage::to_json(offer.usage);
    if (!offer.icon.empty()) out["icon"] = offer.icon;
    if (!offer.color.empty()) out["color"] = offer.color;
    if (!offer.icon_data.empty()) out["icon_data"] = offer.icon_data;
    if (!offer.version.empty()) out["version"] = offer.version;
    // Three states: true, false, and null while nothing is known. The member itself is present in
    // each case.
    out["ready"] = offer.ready ? ordered_json(*offer.ready) : ordered_json(nullptr);
    return out;
}

namespace {

// A JSON string as `to_compact` writes it. Text that is not UTF-8 goes
// through the JSON library itself, whose replacement of bad bytes this keeps.
void append_text(std::string& out, std::string_view text) {
    if (!utf8_valid(text)) {
        out += to_compact(ordered_json(std::string(text)));
        return;
    }
    append_json_string(out, text);
}

// The key is written without escaping, so it must be a plain name with no quotes, backslashes or
// control characters.
void append_key(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

void append_texts(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ',';
        append_text(out, texts[i]);
    }
    out += ']';
}

// Writes its own leading comma, so it may only follow a member that is already there. An empty
// text adds nothing, not even the comma.
void append_optional(std::string& out, std::string_view key, std::string_view text) {
    if (text.empty()) return;
    out += ',';
    append_key(out, key);
    append_text(out, text);
}

}  // namespace

// Writes the members of to_json, in the same order and with the same omissions, straight onto the
// end of `out` without building a JSON tree. A member added to one must be added to the other.
// `id` and `name` are unconditional, so each later comma has a member before it.
void append_json(std::string& out, const Offer& offer) {
    out += '{';
    append_key(out, "id");
    append_text(out, offer.id);
    out += ',';
    append_key(out, "name");
    append_text(out, offer.name);
    append_optional(out, "description", offer.description);
    out += ',';
    append_key(out, "source");
    append_text(out, offer.source);
    out += ',';
    append_key(out, "type");
    append_text(out, offer.type);
    if (offer.presents) {
        out += ',';
        append_key(out, "presents");
        append_text(out, to_string(*offer.presents));
    }
    if (offer.folder) {
        out += ',';
        append_key(out, "folder");
        append_text(out, library_text(*offer.folder));
    }
    if (offer.follows) {
        out += ',';
        append_key(out, "follows");
        append_text(out, *offer.follows);
    }
    out += ',';
    append_key(out, "instances");
    append_texts(out, offer.instances);
    out += ',';
    append_key(out, "trying");
    out += offer.trying ? "true" : "false";
    out += ',';
    append_key(out, "tags");
    append_texts(out, offer.tags);
    out += ',';
    append_key(out, "opens");
    append_texts(out, offer.opens);
    out += ',';
    append_key(out, "opens_folders");
    append_texts(out, offer.opens_folders);
    out += ',';
    append_key(out, "usage");
    out += "{\"opens30\":" + std::to_string(offer.usage.opens30) + ",\"total\":" + std::to_string(offer.usage.total);
    if (offer.usage.last_opened) out += ",\"last_opened\":" + std::to_string(*offer.usage.last_opened);
    if (offer.usage.first_used) out += ",\"first_used\":" + std::to_string(*offer.usage.first_used);
    out += '}';
    append_optional(out, "icon", offer.icon);
    append_optional(out, "color", offer.color);
    append_optional(out, "icon_data", offer.icon_data);
    append_optional(out, "version", offer.version);
    out += ',';
    append_key(out, "ready");
    // The first test is on whether `ready` holds a value, the second on the value: unset gives
    // null.
    out += !offer.ready ? "null" : *offer.ready ? "true" : "false";
    out += '}';
}

fs::path dir(const fs::path& profile) { return profile / "frames"; }

std::optional<std::uint16_t> local_port(std::string_view entry) {
    if (entry.size() < 10 || !(entry.starts_with("localhost:") || entry.starts_with("127.0.0.1:"))) return std::nullopt;
    // Both prefixes are ten characters long, so one cut serves either.
    std::string_view rest = entry.substr(10);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint32_t port = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the sum cannot overflow however long the text is: the
        // largest value reached is 65535 * 10 + 9 = 655359. For "70000" the fifth digit takes 7000
        // to 70000 and the entry is refused.
        if (port > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

// Fills in what the folder and its manifest can tell. `instances`, `trying`, `usage` and `ready`
// keep their defaults. A manifest that does not load gives no offer, and neither does a path
// ending in a separator, whose filename is empty.
std::optional<Offer> offer_of(const fs::path& folder, std::string_view source) {
    auto loaded = Manifest::load(folder);
    if (!loaded) return std::nullopt;
    const fs::path name = folder.filename();
    if (name.empty()) return std::nullopt;
    const Manifest& m = *loaded;
    Offer offer;
    offer.id = library_text(name);
    offer.name = m.name.empty() ? offer.id : m.name;
    offer.description = m.description;
    offer.source = std::string(source);
    offer.type = std::string(to_string(m.frame_type));
    offer.presents = m.kind;
    offer.folder = folder;
    // A copy changed by its user no longer follows the catalog it came from.
    if (!m.modified_by_user) offer.follows = m.catalog_source;
    offer.tags = m.tags;
    offer.opens = m.opens;
    offer.opens_folders = m.opens_folders;
    offer.icon = manifest::icon_of(folder, m);
    offer.color = m.color;
    offer.version = m.modified_at;
    for (const auto& [key, why] : m.permissions_backend.keys) offer.wants_keys.push_back(key);
    for (const auto& entry : m.permissions_backend.net)
        if (auto port = local_port(entry)) offer.local_ports.push_back(*port);
    return offer;
}

// Links to folders count too, since is_directory follows them. An unreadable folder gives an empty
// list, and an error partway keeps what was found so far. The order is the file system's own, so
// on_disk sorts it.
std::vector<fs::path> folders_under(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind;
        if (fs::is_directory(it->path(), kind) && fs::is_regular_file(it->path() / "frame.json", kind))
            out.push_back(it->path());
    }
    return out;
}

std::vector<Offer> on_disk(const fs::path& profile) {
    std::vector<Offer> offers;
    std::set<std::string> taken;
    const auto add = [&](const fs::path& folder, std::string_view source) {
        auto offer = offer_of(folder, source);
        // The manifest is read before the id is taken, so a folder that gives no offer does not
        // block a later one with the same name.
        if (!offer || !taken.insert(offer->id).second) return;
        offers.push_back(std::move(*offer));
    };
    auto folders = folders_under(dir(profile));
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        const std::string name = library_text(folder.filename());
        add(folder, is_built_in(name) ? "shipped" : "installed");
    }
    // Comes after the profile's own frames, so it is added only when they gave no offer with that
    // id.
    if (auto shipped = shipped_root()) add(*shipped / std::string(k_control_room), "shipped");
    for (const auto& folder : external(profile)) add(folder, "linked");
    // Stable, so offers with equal names keep the order in which the sources were read.
    std::stable_sort(offers.begin(), offers.end(), [](const Offer& a, const Offer& b) { return a.name < b.name; });
    return offers;
}

// Gives the offer that on_disk would list under this id, without loading every manifest.
std::optional<Offer> find_on_disk(const fs::path& profile, std::string_view id) {
    // The candidates in the listing's order, each one's manifest read only
    // when its folder's name gives this id.
    const auto offer_named = [&](const fs::path& folder, std::string_view source) -> std::optional<Offer> {
        if (library_text(folder.filename()) != id) return std::nullopt;
        auto offer = offer_of(folder, source);
        if (!offer || offer->id != id) return std::nullopt;
        return offer;
    };
    // More than one folder can match, because the comparison is made on text whose bad bytes were
    // replaced. Sorting them picks the same winner as on_disk.
    std::vector<fs::path> named;
    std::error_code ec;
    fs::directory_iterator it(dir(profile), ec);
    // An unreadable or absent frames folder only ends this loop; the shipped and linked folders
    // are still tried.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (library_text(it->path().filename()) == id) named.push_back(it->path());
    std::sort(named.begin(), named.end());
    for (const auto& folder : named) {
        std::error_code kind;
        if (!fs::is_directory(folder, kind) || !fs::is_regular_file(folder / "frame.json", kind)) continue;
        if (auto offer = offer_named(folder, is_built_in(id) ? "shipped" : "installed")) return offer;
    }
    if (id == k_control_room)
        if (auto shipped = shipped_root())
            if (auto offer = offer_named(*shipped / std::string(k_control_room), "shipped")) return offer;
    for (const auto& folder : external(profile))
        if (auto offer = offer_named(folder, "linked")) return offer;
    return std::nullopt;
}

// A missing, unreadable or malformed frames.json counts as an empty list. One item that is not a
// string discards the whole list, not just that item.
std::vector<fs::path> external(const fs::path& profile) {
    auto text = read_file(profile / "frames.json");
    if (!text) return {};
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<fs::path> out;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return {};
        out.emplace_back(item.get<std::string>());
    }
    return out;
}

Result<void> set_external(const fs::path& profile, const std::vector<fs::path>& folders) {
    json list = json::array();
    for (const auto& folder : folders) {
        // Refused before anything is written, so the present list stays. Replacing the bad bytes
        // instead would record a path to some other folder.
        if (!utf8_valid(folder.native()))
            return fail(ErrorKind::invalid, "frames.json: " + library_text(folder) + " is not UTF-8 text");
        list.push_back(folder.native());
    }
    return write_whole(profile / "frames.json", to_pretty(list));
}

bool in_library(std::string_view space_path) { return space::library_rest(space_path).has_value(); }

std::optional<fs::path> shipped_root_in(const std::optional<std::string>& frames_env,
                                        const std::vector<fs::path>& resources) {
    // The given value wins as it stands, without a look at the disk. If it is not UTF-8 it is
    // ignored and the search goes on.
    if (frames_env && utf8_valid(*frames_env)) return fs::path(*frames_env);
    std::vector<fs::path> candidates;
    for (const auto& folder : resources) candidates.push_back(folder / "frames");
#ifdef TARNWICK_FRAMES_SOURCE
    candidates.emplace_back(TARNWICK_FRAMES_SOURCE);
#endif
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (!fs::is_directory(candidate, ec)) continue;
        auto canonical = fs::canonical(candidate, ec);
        // A folder that exists but cannot be resolved ends the search; later candidates are not
        // tried.
        if (ec) return std::nullopt;
        return canonical;
    }
    return std::nullopt;
}

std::optional<fs::path> shipped_root() {
    // The program's resource folders, as the daemon names them; read here
    // because the daemon's own list lies above this library.
    std::vector<fs::path> resources;
    std::error_code ec;
    if (const auto program = fs::read_symlink("/proc/self/exe", ec); !ec && program.has_parent_path()) {
        const fs::path folder = program.parent_path();
        // For a program at /opt/x/bin/prog these are /opt/x/bin, /opt/x/Resources and
        // /opt/x/lib/tarnwick-tray, once canonical has removed the "..". shipped_root_in looks for
        // `frames` in each. If the link cannot be read the list stays empty.
        resources = {folder, folder / ".." / "Resources", folder / ".." / "lib" / "tarnwick-tray"};
    }
    const char* set = std::getenv("TARNWICK1_FRAMES");
    return shipped_root_in(set ? std::optional<std::string>(set) : std::nullopt, resources);
}

// Without an id it refreshes all the built-in frames; an id that is not built in matches none and
// succeeds with nothing done. The first failure ends the run, and frames refreshed before it stay
// refreshed.
Result<void> sync_bundled(const fs::path& shipped, const fs::path& profile, std::optional<std::string_view> id) {
    const fs::path library = dir(profile);
    for (const std::string_view name : BUILT_IN) {
        if (id && *id != name) continue;
        const fs::path source = shipped / std::string(name);
        std::error_code ec;
        // A built-in frame missing from the shipped folder is passed over, so the profile's copy
        // is not cleared with nothing to replace it.
        if (!fs::is_regular_file(source / "frame.json", ec)) continue;
        TRY(refresh_built_in(source, library, name));
    }
    return {};
}

}  // namespace tarnwick::library
