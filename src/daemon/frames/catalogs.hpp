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

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frames/catalogs.hpp"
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

}  // namespace tarnwick::daemon
