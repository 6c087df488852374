#pragma once
// The daemon's operations on the person's catalog sources: the list kept
// in the vault entry "catalogs" (the built-in source while there is none),
// reading every source, adding or removing one, and refreshing them all.
//
// Synchronous, any thread, blocking: the vault lock is held only to read or
// to read and store the list; fetches and cache files are touched after it
// is released. Async callers run them on the blocking pool. A source that
// fails is said on standard error as "catalog <source>: <error>" and the
// others go on.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frames/catalogs.hpp"
#include "frames/library.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// An entry that is not a JSON list of texts is an error.
Result<library::Catalogs> catalogs(Daemon& d);
// Each source that reads, with its catalog, in list order; never fails.
std::vector<std::pair<std::string, library::Catalog>> read_catalogs(Daemon& d);
// Adds (or removes) the trimmed text, then fetches (or forgets) it, and
// tells the feed `catalogs`. Answers the list as stored.
Result<library::Catalogs> set_catalog(Daemon& d, std::string_view text, bool add);
// Fetches every source again; tells the feed `catalogs`, then `updates`.
void refresh_catalogs(Daemon& d);

// The frames the person's catalogs offer that the listing `held` lacks by
// id, in catalog order and each catalog's order; an id two catalogs offer
// comes twice, each under its catalog's id. Never fails: a catalog that
// cannot be read is said on standard error and left out.
std::vector<library::Offer> catalog_offers(Daemon& d, const std::vector<library::Offer>& held);

// One source as the catalogs panel shows it: what was read of it now, and
// what its cached copy remembers.
struct CatalogRow {
    std::string url;
    std::string kind;  // "url" or "folder"
    std::string catalog_id;
    std::string name;
    std::string about_url;
    std::uint64_t items = 0;
    std::uint64_t fetched_at = 0;  // seconds; 0 for a folder or no good fetch
    std::string error;             // the cached copy's, else this read's
    bool included = false;         // the built-in source

    // Every key, in byte order.
    json to_json() const;
};
// A row per source in list order, each read through its cache without a
// forced fetch; none when the list cannot be read.
std::vector<CatalogRow> catalog_rows(Daemon& d);

}  // namespace tarnwick::daemon
