// A log's meta file as read from disk: what is read writes back to text
// that reads to the same meta.

#include "fuzz_util.hpp"
#include "store/store.hpp"

namespace tarnwick::fuzz::target_store_meta {

namespace {
// Meta files are small records read whole; 1 MiB bounds any real one.
constexpr std::size_t k_max_input = 1 << 20;
}  // namespace

TARNWICK_FUZZ_TARGET(store_meta) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto meta = store::Meta::from_text(fuzz::text_of(data, size));
    if (!meta) return 0;
    const auto text = meta->to_text();
    const auto again = store::Meta::from_text(text);
    fuzz::require(again.has_value(), "meta: its own text is refused");
    fuzz::require(*again == *meta, "meta: its own text reads back to another meta");
    fuzz::require(again->to_text() == text, "meta: writing is not stable");
    return 0;
}

}  // namespace tarnwick::fuzz::target_store_meta
