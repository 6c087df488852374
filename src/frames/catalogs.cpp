/*
 * Keeps the list of catalog sources, fetches and parses catalog indexes, and stores them in one
 * cache file per source under the profile. A source is either an acceptable URL or a folder path,
 * and `is_catalog_url` alone draws that line for adding, fetching and reading. Index text passes
 * through `parse_index` whether it came from the network or from the cache, so both meet the same
 * checks. The cache functions share one path rule, so a record is found again only under the exact
 * source text it was written with.
 */
#include "frames/catalogs.hpp"

#include <algorithm>
#include <system_error>

#include "frames/json_members.hpp"
#include "substrate/https_agent.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace tarnwick::library {
namespace fs = std::filesystem;
namespace {

std::unexpected<Error> index_refused(std::string message) { return fail(ErrorKind::invalid, std::move(message)); }

std::unexpected<Error> index_wrong_type(std::string_view key, std::string_view expected) {
    return index_refused("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}

// The members of one index object; null is a wrong type except where the
// key allows it.
JsonMembers IndexMembers(const json& object) { return JsonMembers(object, index_refused); }

// `id` is the one member that must be present. A member of the wrong type refuses the item, and
// `parse_index` passes that refusal on for the whole index.
Result<CatalogItem> read_item(const json& object) {
    if (!object.is_object()) return index_wrong_type("items", "a list of objects");
    const JsonMembers m = IndexMembers(object);
    CatalogItem item;
    TRY(m.text("kind", item.kind));
    if (!m.find("id")) return index_refused("missing field `id`");
    TRY(m.text("id", item.id));
    TRY(m.text("name", item.name));
    TRY(m.text("description", item.description));
    TRY(m.texts("tags", item.tags));
    TRY(m.text("icon", item.icon));
    TRY(m.text("color", item.color));
    TRY(m.text("icon_data", item.icon_data));
    TRY(m.text("modified_at", item.modified_at));
    TRY(m.text("app_version_min", item.app_version_min));
    TRY(m.text_or_null("package_url", item.package_url));
    TRY(m.text_or_null("package_sha256", item.package_sha256));
    // A missing preview and a null one both leave `frame_preview` unset; any other value that
    // isn't an object is refused.
    if (const json* preview = m.find("frame_preview"); preview && !preview->is_null()) {
        if (!preview->is_object()) return index_wrong_type("frame_preview", "an object or null");
        Preview p;
        TRY(IndexMembers(*preview).text("frame_type", p.frame_type));
        item.frame_preview = std::move(p);
    }
    TRY(m.texts("opens", item.opens));
    TRY(m.texts("opens_folders", item.opens_folders));
    return item;
}

// An item that names no kind counts as a frame, and ASCII case is ignored, so "", "Frames" and
// "FRAMES" all pass.
bool kind_is_frames(std::string_view kind) { return kind.empty() || ascii_lower(kind) == "frames"; }

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

// Whatever `url_refusal` objects to is not a URL here, and `cached_catalog` then reads it as a
// folder path.
bool is_catalog_url(std::string_view text) { return !hail::url_refusal(text); }

// A setting that is empty or not an acceptable URL is passed over without an error, and the
// built-in address is used.
std::string builtin_catalog() {
    if (auto set = env_text(k_builtin_catalog_setting); set && !set->empty() && is_catalog_url(*set)) return *set;
    return std::string(k_builtin_catalog);
}

Catalogs Catalogs::defaults() { return Catalogs{{builtin_catalog()}}; }

// A folder must exist when it is added; if it goes away later, `folder_catalog` reports it. Adding
// a source twice succeeds and changes nothing, but texts are compared exactly, so "/srv/a" and
// "/srv/a/" are two sources.
Result<void> Catalogs::add(std::string_view text) {
    if (!is_catalog_url(text)) {
        // A relative path would mean a different folder under another working directory, so it is
        // refused before the disk is looked at.
        if (!text.starts_with('/'))
            return fail(ErrorKind::invalid, "a catalog is an https URL or the full path of a folder on this machine");
        if (!is_folder(fs::path(text))) return fail(ErrorKind::not_found, "there is no folder at " + std::string(text));
    }
    if (std::find(sources.begin(), sources.end(), text) == sources.end()) sources.emplace_back(text);
    return {};
}

void Catalogs::remove(std::string_view text) { std::erase(sources, std::string(text)); }

Result<std::string> get(std::string_view url, std::size_t cap, std::uint64_t secs) {
    if (!is_catalog_url(url))
        return fail(ErrorKind::invalid,
                    "refusing to fetch " + std::string(url) + " — catalogs are https (or loopback, for testing)");
    const auto agent = hail::https_agent(secs);
    hail::HttpCall call;
    call.url = std::string(url);
    call.max_body = cap;
    call.truncate = true;
    auto answer = agent.call(call);
    if (!answer) return std::unexpected(answer.error().error);
    // Only statuses from 400 up are errors; with any lower one the body is handed back as it came.
    if (answer->status >= 400)
        return fail(ErrorKind::unavailable, "the server answered with status " + std::to_string(answer->status));
    return std::move(answer->body);
}

// Strict as a whole: one malformed item refuses the index, even an item of another kind, since
// `read_item` runs before the kind is looked at. Well-formed items of other kinds are dropped.
Result<Catalog> parse_index(std::string_view source, std::string_view bytes) {
    auto parsed = parse_json_strict(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return index_refused("invalid type: expected an object");
    const JsonMembers m = IndexMembers(*parsed);
    Catalog out;
    TRY(m.text("catalog_id", out.catalog_id));
    TRY(m.text("name", out.name));
    TRY(m.text("about_url", out.about_url));
    if (const json* items = m.find("items")) {
        if (!items->is_array()) return index_wrong_type("items", "a list of objects");
        for (const auto& object : *items) {
            auto item = TRY(read_item(object));
            if (!kind_is_frames(item.kind)) continue;
            // Oversized icon data costs the item its icon data, not its place in the catalog.
            if (item.icon_data.size() > k_icon_data_max) item.icon_data.clear();
            out.items.push_back(std::move(item));
        }
    }
    if (out.catalog_id.empty()) out.catalog_id = std::string(source);
    return out;
}

// Hashing the source gives a file name free of the slashes and other characters a URL may hold.
// Sources that differ by a single character get separate files.
fs::path cache_path(const fs::path& profile, std::string_view source) {
    return profile / "catalogs" / (blake3_hex(as_bytes(source)) + ".json");
}

std::string cache_text(const Cached& cached) {
    ordered_json out = ordered_json::object();
    out["url"] = cached.url;
    out["fetched_at"] = cached.fetched_at;
    out["error"] = cached.error;
    // The two JSON types order their members differently, so the index crosses over as text. A
    // null index is written as null, which `cached_catalog` takes as having no index to serve.
    out["index"] = ordered_json::parse(to_compact(cached.index));
    return to_compact(out);
}

// Gives none for any malformed record, which `cached_catalog` treats as no cache at all. `url` and
// `fetched_at` are required, while `error` and `index` may be missing.
std::optional<Cached> cache_parse(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& top = *parsed;
    Cached out;
    const auto url = top.find("url");
    const auto fetched = top.find("fetched_at");
    if (url == top.end() || !url->is_string()) return std::nullopt;
    // A negative or fractional time, such as -5 or 1.5, is not an unsigned number and voids the
    // record.
    if (fetched == top.end() || !fetched->is_number_unsigned()) return std::nullopt;
    out.url = url->get<std::string>();
    out.fetched_at = fetched->get<std::uint64_t>();
    if (const auto error = top.find("error"); error != top.end()) {
        if (!error->is_string()) return std::nullopt;
        out.error = error->get<std::string>();
    }
    if (const auto index = top.find("index"); index != top.end()) out.index = *index;
    return out;
}

std::optional<Cached> cache_read(const fs::path& profile, std::string_view source) {
    auto bytes = read_file(cache_path(profile, source));
    if (!bytes) return std::nullopt;
    return cache_parse(*bytes);
}

// The path comes from `cached.url`, so that must be the same text later given to `cache_read`. A
// folder that already exists is not an error.
Result<void> cache_write(const fs::path& profile, const Cached& cached) {
    const fs::path file = cache_path(profile, cached.url);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(ErrorKind::io, "making " + file.parent_path().string() + ": " + ec.message());
    if (auto written = write_whole(file, cache_text(cached)); !written)
        return fail(written.error().kind, "writing " + file.string() + ": " + written.error().message);
    return {};
}

// A file that is already gone, or one that can't be removed, is not reported.
void cache_forget(const fs::path& profile, std::string_view source) {
    std::error_code ec;
    fs::remove(cache_path(profile, source), ec);
}

}  // namespace tarnwick::library
