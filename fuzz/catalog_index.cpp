// Catalog index documents from a server: a document either reads, with the
// read rules applied to every item kept, or is refused whole; never both.

#include <string>

#include "frames/catalogs.hpp"
#include "fuzz_util.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_catalog_index {

TARNWICK_FUZZ_TARGET(catalog_index) {
    using namespace tarnwick;
    if (size > 256 * 1024) return -1;
    const std::string_view source = "https://catalog.example/index.json";
    const auto read = library::parse_index(source, fuzz::text_of(data, size));
    if (!read) {
        fuzz::require(!read.error().message.empty(), "catalog_index: a refusal without a sentence");
        return 0;
    }
    fuzz::require(!read->catalog_id.empty(), "catalog_index: an empty catalog id");
    for (const auto& item : read->items) {
        fuzz::require(item.kind.empty() || ascii_lower(item.kind) == "frames", "catalog_index: an item of another kind");
        fuzz::require(item.icon_data.size() <= library::k_icon_data_max, "catalog_index: icon_data past its limit");
        fuzz::require(!item.folder, "catalog_index: a fetched item with a folder");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_catalog_index
