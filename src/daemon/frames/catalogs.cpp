/*
 * Keeps the list of catalog sources in the vault and turns the catalogs behind it into offers and
 * display rows. The list is read and changed under the vault lock, while the catalogs are read
 * after it is released. `cached_catalog` gets true when a source was just added or a refresh is
 * asked for, and false for plain listing. A source that fails is logged or shown with its error
 * and does not stop the others.
 */
#include "daemon/frames/catalogs.hpp"

#include <cstdio>
#include <mutex>
#include <set>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_catalogs_entry = "catalogs";

// The list as the vault holds it; the caller holds the vault lock.
Result<library::Catalogs> stored_catalogs(const Daemon& d) {
    const auto row = d.vault().get_str(k_catalogs_entry);
    // Only a missing row gives the defaults. A stored empty list stays empty, so removing the last
    // source does not bring them back.
    if (!row) return library::Catalogs::defaults();
    auto parsed = parse_json_strict(*row);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_array()) return fail(ErrorKind::corrupt, "the stored catalogs are not a list of texts");
    library::Catalogs out;
    for (const auto& source : *parsed) {
        // One bad element refuses the whole list. Were it skipped, the next `set_catalog` would
        // write the shortened list back and lose it for good.
        if (!source.is_string()) return fail(ErrorKind::corrupt, "the stored catalogs are not a list of texts");
        out.sources.push_back(source.get_ref<const std::string&>());
    }
    return out;
}

// A view need not end in a zero byte, so its length is passed as the precision.
void say_failed(std::string_view source, const Error& error) {
    std::fprintf(stderr, "catalog %.*s: %s\n", static_cast<int>(source.size()), source.data(), error.message.c_str());
}

}  // namespace

// Takes the vault lock itself. Code that already holds it, such as `set_catalog`, calls
// `stored_catalogs` instead.
Result<library::Catalogs> catalogs(Daemon& d) {
    std::lock_guard lock(d.vault_lock());
    return stored_catalogs(d);
}

std::vector<std::pair<std::string, library::Catalog>> read_catalogs(Daemon& d) {
    auto list = catalogs(d);
    std::vector<std::pair<std::string, library::Catalog>> out;
    // An unreadable list looks the same as an empty one to the caller. The catalogs that can be
    // read keep the order of the list.
    if (!list) return out;
    for (const auto& source : list->sources) {
        auto catalog = library::cached_catalog(d.dir(), source, false, d.env());
        if (!catalog) {
            say_failed(source, catalog.error());
            continue;
        }
        out.emplace_back(source, std::move(*catalog));
    }
    return out;
}

Result<library::Catalogs> set_catalog(Daemon& d, std::string_view text, bool add) {
    const std::string source(trim_ascii_space(text));
    library::Catalogs list;
    {
        // Reading, changing and writing share one hold of the lock, so two edits at once cannot
        // overwrite each other. With no row stored yet, the first edit writes out the defaults
        // with the change applied.
        std::lock_guard lock(d.vault_lock());
        list = TRY(stored_catalogs(d));
        if (add) {
            TRY(list.add(source));
        } else {
            list.remove(source);
        }
        TRY(d.vault().put_json(k_catalogs_entry, list.sources));
    }
    if (add) {
        // Done after the lock is released, so a slow source does not hold up other users of the
        // vault. A failure is only logged: the source is already stored and stays in the list.
        if (auto read = library::cached_catalog(d.dir(), source, true, d.env()); !read) say_failed(source, read.error());
    } else {
        library::cache_forget(d.dir(), source);
    }
    tell_changed(d, "catalogs", std::nullopt);
    return list;
}

void refresh_catalogs(Daemon& d) {
    auto list = catalogs(d);
    if (list) {
        for (const auto& source : list->sources)
            if (auto read = library::cached_catalog(d.dir(), source, true, d.env()); !read)
                say_failed(source, read.error());
    }
    // Both notices go out even when the list or some of its sources could not be read.
    tell_changed(d, "catalogs", std::nullopt);
    tell_changed(d, "updates", std::nullopt);
}

std::vector<library::Offer> catalog_offers(Daemon& d, const std::vector<library::Offer>& held) {
    // Holds only the ids the caller already has and is not added to below: an item found in two
    // catalogs gives two offers, told apart by their source.
    std::set<std::string, std::less<>> ids;
    for (const auto& offer : held) ids.insert(offer.id);
    std::vector<library::Offer> out;
    for (auto& [source, catalog] : read_catalogs(d)) {
        for (auto& item : catalog.items) {
            // Must be tested before `item.id` is moved away below.
            if (ids.contains(item.id)) continue;
            library::Offer offer;
            offer.id = std::move(item.id);
            offer.name = std::move(item.name);
            offer.description = std::move(item.description);
            // Copied, not moved, because the catalog's later items need it too. The item's own
            // fields may be moved, since `read_catalogs` returned fresh objects that end with this
            // loop.
            offer.source = catalog.catalog_id;
            // An item without a preview gets an empty type.
            offer.type = item.frame_preview ? item.frame_preview->frame_type : std::string();
            offer.tags = std::move(item.tags);
            offer.opens = std::move(item.opens);
            offer.opens_folders = std::move(item.opens_folders);
            offer.icon = std::move(item.icon);
            offer.color = std::move(item.color);
            offer.icon_data = std::move(item.icon_data);
            offer.version = std::move(item.modified_at);
            out.push_back(std::move(offer));
        }
    }
    return out;
}

json CatalogRow::to_json() const {
    // json's object keeps its keys in byte order.
    json row = json::object();
    row["about_url"] = about_url;
    row["catalog_id"] = catalog_id;
    row["error"] = error;
    row["fetched_at"] = fetched_at;
    row["included"] = included;
    row["items"] = items;
    row["kind"] = kind;
    row["name"] = name;
    row["url"] = url;
    return row;
}

// Unlike `read_catalogs`, this keeps a row for a source that failed, so that its error can be
// shown.
std::vector<CatalogRow> catalog_rows(Daemon& d) {
    std::vector<CatalogRow> rows;
    auto list = catalogs(d);
    if (!list) return rows;
    const std::string builtin = library::builtin_catalog();
    for (const auto& source : list->sources) {
        CatalogRow row;
        row.url = source;
        row.kind = library::is_catalog_url(source) ? "url" : "folder";
        row.included = source == builtin;
        auto catalog = library::cached_catalog(d.dir(), source, false, d.env());
        if (catalog) {
            row.catalog_id = std::move(catalog->catalog_id);
            row.name = std::move(catalog->name);
            row.about_url = std::move(catalog->about_url);
            row.items = catalog->items.size();
        }
        // Only a "url" source has its cache entry looked up, so a folder's `fetched_at` keeps its
        // initial value.
        const auto cached = row.kind == "url" ? library::cache_read(d.dir(), source) : std::nullopt;
        if (cached) row.fetched_at = cached->fetched_at;
        // The error kept in the cache entry comes first, even if the catalog itself could be read.
        // A url source with 12 items and a kept error thus shows both items 12 and that error.
        if (cached && !cached->error.empty()) row.error = cached->error;
        else if (!catalog) row.error = catalog.error().message;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tarnwick::daemon
