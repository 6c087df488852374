// Reading one source: a folder listed afresh, or a URL through its cache.
// Compiled on its own (cmake/unity_alone.cmake): the folder listing names
// the icon glyphs of the embedded web files, which the fuzz build, reading
// the index and cache parsers beside it, does not link.

#include <algorithm>
#include <system_error>

#include "frames/catalogs.hpp"
#include "frames/manifest.hpp"
#include "util/utf8.hpp"

namespace tarnwick::library {
namespace fs = std::filesystem;
namespace {

std::string lossy(const fs::path& path) { return utf8_replace_bad_runs(path.native()); }

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Appends one item for each direct child folder that holds a regular `frame.json`, without looking
// deeper. A folder that can't be opened adds nothing, which lets `folder_catalog` pass a `frames`
// subfolder that may not exist. An error part way through keeps the entries gathered so far.
void list_frames_in(const fs::path& folder, std::vector<CatalogItem>& items) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    // Directory iteration has no set order, so sorting by path keeps the listing the same from one
    // call to the next.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        std::error_code status_ec;
        if (!fs::is_regular_file(entry / "frame.json", status_ec)) continue;
        auto loaded = Manifest::load(entry);
        // A manifest that fails to load doesn't hide its folder: the item is built from the
        // defaults instead.
        const Manifest manifest = loaded ? std::move(*loaded) : Manifest::defaults();
        CatalogItem item;
        item.kind = "Frames";
        item.id = lossy(entry.filename());
        item.name = manifest.name.empty() ? item.id : manifest.name;
        item.description = manifest.description;
        item.tags = manifest.tags;
        item.color = manifest.color;
        item.modified_at = manifest.modified_at;
        item.opens = manifest.opens;
        item.opens_folders = manifest.opens_folders;
        item.icon = manifest::icon_of(entry, manifest);
        item.app_version_min = manifest::declared(entry, "app_version_min");
        item.folder = entry;
        item.frame_preview = Preview{std::string(to_string(manifest.frame_type))};
        items.push_back(std::move(item));
    }
}

std::uint64_t now_secs(Env& env) { return env.now_ms() / 1000; }

}  // namespace

Result<Catalog> folder_catalog(const fs::path& folder) {
    if (!is_folder(folder)) return fail(ErrorKind::not_found, "there is no folder at " + folder.string());
    Catalog out;
    list_frames_in(folder, out.items);
    list_frames_in(folder / "frames", out.items);
    out.catalog_id = lossy(folder);
    // A path ending in a separator has an empty last component: "/srv/cat/" is named by its whole
    // text, while "/srv/cat" is named "cat".
    const fs::path last = folder.filename();
    out.name = last.empty() ? out.catalog_id : lossy(last);
    return out;
}

Result<Catalog> cached_catalog(const fs::path& profile, std::string_view source, bool refresh, Env& env) {
    if (!is_catalog_url(source)) return folder_catalog(fs::path(source));
    // Taken once, before the fetch, so the stamp written with a new index is no later than the
    // moment the fetch began.
    const std::uint64_t now = now_secs(env);
    auto cached = cache_read(profile, source);
    // A fetch time ahead of the clock is not trusted to be fresh.
    const bool fresh = !refresh && cached && !cached->index.is_null() && cached->fetched_at <= now &&
                       now < cached->fetched_at + k_cache_fresh_secs;
    if (fresh) return parse_index(source, to_compact(cached->index));

    auto body = get(source, k_index_cap, k_index_secs);
    if (body) {
        // Parsing comes before the write, so a body that isn't a valid index returns its error and
        // leaves the earlier cache file as it was.
        auto catalog = TRY(parse_index(source, *body));
        auto value = TRY(parse_json(*body));
        TRY(cache_write(profile, Cached{std::string(source), now, "", std::move(value)}));
        return catalog;
    }
    // After a failed fetch the old index and its old fetch time are kept and only the error is
    // replaced, so a stale copy stays stale and the next call fetches again. The URL is set
    // because an empty record has none, and `cache_write` derives the file's path from it.
    Cached failed = cached ? std::move(*cached) : Cached{};
    failed.url = std::string(source);
    failed.error = body.error().message;
    (void)cache_write(profile, failed);
    // An older index is served in place of the fetch error, which the caller then sees only in the
    // cache record.
    if (!failed.index.is_null()) return parse_index(source, to_compact(failed.index));
    return std::unexpected(body.error());
}

}  // namespace tarnwick::library
