// Hexadecimal decoder: whatever it accepts must encode back to the same text
// in lower case, and decode again to the same bytes.

#include <algorithm>
#include <string>

#include "fuzz_util.hpp"
#include "util/encoding.hpp"

namespace tarnwick::fuzz::target_hex {

namespace {
// Hex reaches the decoder inside a row value or a record field at most.
constexpr std::size_t k_max_input = 65536;
}  // namespace

TARNWICK_FUZZ_TARGET(hex) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    const auto bytes = hex_decode(text);
    if (!bytes) return 0;
    fuzz::require(bytes->size() * 2 == text.size(), "hex: length does not match");
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
    const auto encoded = hex_encode(*bytes);
    fuzz::require(encoded == lower, "hex: encoding the decoded bytes gives other text");
    const auto again = hex_decode(encoded);
    fuzz::require(again && *again == *bytes, "hex: decode after encode differs");
    return 0;
}

}  // namespace tarnwick::fuzz::target_hex
