// `usage.json` as the disk may hold it: a text either reads as entries or
// is refused whole, and entries read write back to a text that reads as
// the same entries, which writing gives again byte for byte.

#include <string>

#include "frames/usage_counts.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_usage_file {

TARNWICK_FUZZ_TARGET(usage_file) {
    using namespace tarnwick;
    if (size > 256 * 1024) return -1;
    const auto read = usage::parse(fuzz::text_of(data, size));
    if (!read) return 0;
    const std::string text = usage::text_of(*read);
    const auto again = usage::parse(text);
    fuzz::require(again.has_value(), "usage_file: entries written do not read back");
    fuzz::require(*again == *read, "usage_file: entries changed on their way back");
    fuzz::require(usage::text_of(*again) == text, "usage_file: writing is not stable");
    return 0;
}

}  // namespace tarnwick::fuzz::target_usage_file
