#include "frames/updates.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <system_error>

#include "frames/fingerprint.hpp"
#include "frames/library.hpp"
#include "frames/manifest.hpp"
#include "frames/remix.hpp"
#include "model/named_keys.hpp"
#include "tarnwick/version.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnwick::updates {
namespace fs = std::filesystem;
namespace {

// The person's frame.json as an object in its own member order, so that a
// mark moves nothing else about.
Result<ordered_json> read_marks(const fs::path& folder) {
    auto bytes = read_file(folder / "frame.json");
    if (!bytes) {
        if (bytes.error().kind == ErrorKind::not_found) return ordered_json::object();
        return std::unexpected(bytes.error());
    }
    if (auto problem = json_text_problem(*bytes); !problem.empty())
        return fail(ErrorKind::invalid, "frame.json: " + problem);
    ordered_json value = ordered_json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (value.is_discarded()) return fail(ErrorKind::invalid, "frame.json: invalid JSON");
    if (!value.is_object()) return fail(ErrorKind::invalid, "frame.json is not a JSON object");
    return value;
}

Result<void> rewrite_marks(const fs::path& folder, const std::function<void(ordered_json&)>& change) {
    ordered_json value = TRY(read_marks(folder));
    change(value);
    return write_whole(folder / "frame.json", to_pretty(value) + "\n");
}

// What an update leaves in the staging folder while it runs: the new copy
// being built, and the old copy set aside while the new one moves in.
constexpr std::string_view k_building = ".updating";
constexpr std::string_view k_aside = ".replaced";

// One name of a folder, never a path: a catalog's item id or a frame id
// that could climb out of the folder it names an entry of is refused.
bool plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool exists_any(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool real_folder(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

std::unexpected<Error> rename_failed(const fs::path& from, int code) {
    return fail(ErrorKind::io, "moving " + from.string() + ": " + std::generic_category().message(code));
}

Result<void> move(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return rename_failed(from, errno);
    return {};
}

struct Places {
    fs::path frame;     // frames/<id>
    fs::path building;  // the new copy
    fs::path aside;     // the old copy while the new one moves in
};

Places places_of(const fs::path& profile, std::string_view id) {
    const fs::path staging = library::staging_root(profile);
    const std::string name(id);
    return {library::dir(profile) / name, staging / (name + std::string(k_building)),
            staging / (name + std::string(k_aside))};
}

// A leftover folder of the staging area: its `data` goes back to a frame
// folder that has none; then it is removed, unless a `data` is still in it.
Result<void> settle_leftover(const fs::path& leftover, const fs::path& frame) {
    if (!exists_any(leftover)) return {};
    if (exists_any(leftover / "data") && real_folder(frame) && !exists_any(frame / "data"))
        TRY(move(leftover / "data", frame / "data"));
    if (exists_any(leftover / "data"))
        return fail(ErrorKind::conflict, leftover.string() + " holds data of an earlier update of " +
                                             frame.filename().string() +
                                             ": move it into the frame's folder or away, then update again");
    return remove_tree(leftover);
}

bool is_dated(std::string_view version) {
    if (version.size() < 5 || version[4] != '-') return false;
    return std::all_of(version.begin(), version.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the offered version is one to take in place of the installed one.
bool newer(std::string_view offered, std::string_view have) {
    if (offered.empty()) return false;
    // Both compared as bytes: char_traits<char> orders them unsigned.
    if (is_dated(offered) && is_dated(have)) return offered > have;
    return offered != have;
}

const library::Catalog* catalog_for(const ReadCatalogs& catalogs, std::string_view source) {
    for (const auto& [configured, catalog] : catalogs)
        if (configured == source || catalog.catalog_id == source) return &catalog;
    return nullptr;
}

const library::CatalogItem* item_in(const library::Catalog& catalog, std::string_view item) {
    for (const auto& candidate : catalog.items)
        if (candidate.id == item) return &candidate;
    return nullptr;
}

struct Offered {
    std::string version;
    std::string needs_app;
};

// A top-level text of a parsed frame.json, "" when it is missing or no text.
std::string text_member(const Result<json>& manifest, const char* key) {
    if (!manifest || !manifest->is_object()) return "";
    const auto found = manifest->find(key);
    return found != manifest->end() && found->is_string() ? found->get<std::string>() : "";
}

Result<json> manifest_of(const fs::path& folder) {
    auto bytes = read_file(folder / "frame.json");
    if (!bytes) return std::unexpected(bytes.error());
    return parse_json(*bytes);
}

// The version of a folder and the program version it needs, from one read
// of its frame.json.
Offered folder_offer(const fs::path& folder) {
    const auto manifest = manifest_of(folder);
    std::string version = text_member(manifest, "modified_at");
    if (trim_unicode_space(version).empty()) version = fingerprint(folder);
    return Offered{std::move(version), text_member(manifest, "app_version_min")};
}

std::optional<Offered> offered_for(const ReadCatalogs& catalogs, std::string_view source, std::string_view item) {
    if (auto folder = source_folder(source, item)) return folder_offer(*folder);
    const library::Catalog* catalog = catalog_for(catalogs, source);
    if (!catalog) return std::nullopt;
    const library::CatalogItem* found = item_in(*catalog, item);
    if (!found) return std::nullopt;
    return Offered{found->modified_at, found->app_version_min};
}

std::optional<Update> offer_of(const fs::path& folder, const ReadCatalogs& catalogs) {
    auto manifest = library::Manifest::load(folder);
    if (!manifest || !manifest->catalog_source || manifest->modified_by_user) return std::nullopt;
    const std::string id = folder.filename().string();
    std::string item = manifest->catalog_item_id.value_or("");
    if (item.empty()) item = id;
    if (!plain_name(item)) return std::nullopt;
    if (manifest->installed_hash != fingerprint(folder)) {
        (void)mark_mine(folder);
        return std::nullopt;
    }
    const auto offered = offered_for(catalogs, *manifest->catalog_source, item);
    if (!offered) return std::nullopt;
    const std::string have = manifest->catalog_version.value_or("");
    if (!newer(offered->version, have)) return std::nullopt;
    Update out;
    out.id = id;
    out.name = manifest->name.empty() ? id : manifest->name;
    out.source = *manifest->catalog_source;
    out.item = std::move(item);
    out.have = have;
    out.offered = offered->version;
    out.needs_app = offered->needs_app;
    out.blocked = !manifest::app_supports(out.needs_app);
    return out;
}

using Failure = std::unexpected<library::InstallFailure>;

Failure refused(Error e) { return Failure(library::InstallFailure{std::in_place_type<Error>, std::move(e)}); }

// The offered version's files in `building`, checked against the consent
// and stamped; on a failure nothing of it is left.
std::expected<void, library::InstallFailure> build_new(const fs::path& profile, const Update& update,
                                                       const ReadCatalogs& catalogs, const library::Consent& consent,
                                                       const fs::path& building) {
    const auto drop = [&](library::InstallFailure failure) {
        (void)remove_tree(building);
        return Failure(std::move(failure));
    };
    if (auto folder = source_folder(update.source, update.item)) {
        if (auto copied = remix::copy_dir(*folder, building, remix::Skip::data_and_git); !copied)
            return drop(copied.error());
    } else {
        const library::Catalog* catalog = catalog_for(catalogs, update.source);
        const library::CatalogItem* item = catalog ? item_in(*catalog, update.item) : nullptr;
        if (!item) return refused(Error{ErrorKind::not_found, update.source + " no longer offers " + update.item});
        // The consent is checked below, once, against what was fetched.
        if (auto installed = library::install(*item, building, library::Consent::unchecked(), profile); !installed)
            return drop(std::move(installed.error()));
    }
    auto manifest = library::Manifest::load(building);
    if (!manifest) return drop(manifest.error());
    if (auto allowed = consent.check(*manifest); !allowed)
        return drop(library::InstallFailure{std::in_place_type<library::NeedsConsent>, std::move(allowed.error())});
    if (auto stamped = stamp(building, update.source, update.item, update.offered); !stamped)
        return drop(stamped.error());
    return {};
}

// Puts the new copy in place of the frame by renames, the person's `data`
// carried across. Any failure puts the old copy and its data back; a crash
// part-way leaves what `recover` puts back.
Result<void> swap_in(const Places& at) {
    const fs::path data = at.frame / "data";
    const fs::path new_data = at.building / "data";
    const bool had_data = exists_any(data);
    if (had_data) {
        // The person's data wins over any the package brought.
        if (exists_any(new_data)) TRY(remove_tree(new_data));
        TRY(move(data, new_data));
    }
    const auto put_data_back = [&] {
        if (had_data) (void)::rename(new_data.c_str(), data.c_str());
    };
    if (::rename(at.frame.c_str(), at.aside.c_str()) != 0) {
        const int code = errno;
        put_data_back();
        return rename_failed(at.frame, code);
    }
    if (::rename(at.building.c_str(), at.frame.c_str()) != 0) {
        const int code = errno;
        (void)::rename(at.aside.c_str(), at.frame.c_str());
        put_data_back();
        return rename_failed(at.building, code);
    }
    (void)remove_tree(at.aside);
    return {};
}

}  // namespace

std::string version_of(const fs::path& folder) { return folder_offer(folder).version; }

Result<void> stamp(const fs::path& folder, std::string_view source, std::string_view item, std::string_view version) {
    // Taken before the marks change; the marks do not count in it anyway.
    const std::string hash = fingerprint(folder);
    return rewrite_marks(folder, [&](ordered_json& value) {
        value["catalog_source"] = std::string(source);
        value["catalog_item_id"] = std::string(item);
        value["catalog_version"] = std::string(version);
        value["installed_hash"] = hash;
        value.erase("modified_by_user");
    });
}

Result<void> mark_forked(const fs::path& folder, std::string_view from) {
    return rewrite_marks(folder, [&](ordered_json& value) {
        value["forked_from"] = std::string(from);
        value["modified_by_user"] = true;
    });
}

Result<void> mark_mine(const fs::path& folder) {
    return rewrite_marks(folder, [](ordered_json& value) { value["modified_by_user"] = true; });
}

ordered_json to_json(const Update& update) {
    ordered_json out = ordered_json::object();
    out["id"] = update.id;
    out["name"] = update.name;
    out["source"] = update.source;
    out["item"] = update.item;
    out["have"] = update.have;
    out["offered"] = update.offered;
    if (!update.needs_app.empty()) out["needs_app"] = update.needs_app;
    out["blocked"] = update.blocked;
    return out;
}

std::optional<fs::path> source_folder(std::string_view source, std::string_view item) {
    if (!plain_name(item)) return std::nullopt;
    fs::path base;
    if (source == "bundled") {
        auto shipped = library::shipped_root();
        if (!shipped) return std::nullopt;
        base = *shipped;
    } else if (source.starts_with("https://") || source.starts_with("http://")) {
        return std::nullopt;
    } else {
        base = fs::path(std::string(source));
    }
    const std::string name(item);
    for (const fs::path& candidate : {base / name, base / "frames" / name, base / "examples" / name}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate / "frame.json", ec)) return candidate;
    }
    return std::nullopt;
}

std::vector<Update> available(const fs::path& profile, const ReadCatalogs& catalogs) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(library::dir(profile), ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& folder = it->path();
        // A link in the library is the person's own arrangement, never
        // swapped by an update. The entry's kind comes with the listing.
        std::error_code kind_ec;
        const bool folder_here = it->symlink_status(kind_ec).type() == fs::file_type::directory && !kind_ec;
        if (folder_here && regular_file(folder / "frame.json")) folders.push_back(folder);
    }
    std::sort(folders.begin(), folders.end());
    std::vector<Update> out;
    for (const fs::path& folder : folders)
        if (auto offer = offer_of(folder, catalogs)) out.push_back(std::move(*offer));
    return out;
}

std::expected<void, library::InstallFailure> apply(const fs::path& profile, const Update& update,
                                                   const ReadCatalogs& catalogs, const library::Consent& consent) {
    if (update.blocked)
        return refused(Error{ErrorKind::invalid, update.name + " needs Tarnwick " + update.needs_app +
                                                     " and this is " + std::string(k_version)});
    if (!plain_name(update.id)) return refused(Error{ErrorKind::invalid, keys::quoted(update.id) + " is not a frame's id"});
    if (update.id.size() + k_building.size() > k_name_max)
        return refused(Error{ErrorKind::invalid, update.id + " is too long a name to update in place"});
    const Places at = places_of(profile, update.id);
    if (!real_folder(at.frame)) return refused(Error{ErrorKind::not_found, update.id + " is not in your frames"});
    if (auto settled = recover(profile, update.id); !settled) return refused(settled.error());
    std::error_code ec;
    fs::create_directories(at.building.parent_path(), ec);
    if (ec) return refused(Error{ErrorKind::io, at.building.parent_path().string() + ": " + ec.message()});
    TRY(build_new(profile, update, catalogs, consent, at.building));
    if (auto swapped = swap_in(at); !swapped) return refused(swapped.error());
    return {};
}

Result<void> recover(const fs::path& profile, std::string_view id) {
    if (!plain_name(id)) return {};
    const Places at = places_of(profile, id);
    // Stopped between the two renames of the swap: the old copy goes back.
    if (!exists_any(at.frame) && real_folder(at.aside)) TRY(move(at.aside, at.frame));
    TRY(settle_leftover(at.aside, at.frame));
    return settle_leftover(at.building, at.frame);
}

void recover_all(const fs::path& profile) {
    std::error_code ec;
    fs::directory_iterator it(library::staging_root(profile), ec);
    std::vector<std::string> ids;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const std::string_view tail : {k_building, k_aside})
            if (name.size() > tail.size() && name.ends_with(tail)) ids.push_back(name.substr(0, name.size() - tail.size()));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::string& id : ids)
        if (auto settled = recover(profile, id); !settled) diag("frames", "update of " + id + ": " + settled.error().message);
}

}  // namespace tarnwick::updates
