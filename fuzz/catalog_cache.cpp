// Catalog cache files as the disk holds them: a file either reads as a
// record or counts as no cache, and a record read writes back to a text
// that reads as the same record.

#include <string>

#include "frames/catalogs.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_catalog_cache {

TARNWICK_FUZZ_TARGET(catalog_cache) {
    using namespace tarnwick;
    if (size > 256 * 1024) return -1;
    const auto read = library::cache_parse(fuzz::text_of(data, size));
    if (!read) return 0;
    const std::string text = library::cache_text(*read);
    const auto again = library::cache_parse(text);
    fuzz::require(again.has_value(), "catalog_cache: a record written does not read back");
    fuzz::require(again->url == read->url && again->fetched_at == read->fetched_at && again->error == read->error &&
                      again->index == read->index,
                  "catalog_cache: a record changed on its way back");
    fuzz::require(library::cache_text(*again) == text, "catalog_cache: writing is not stable");
    return 0;
}

}  // namespace tarnwick::fuzz::target_catalog_cache
