// Unpadded base64url decoder (capability keys in URL fragments, avatars,
// signatures). It is strict, so every text it accepts is the one canonical
// encoding of its bytes.

#include "fuzz_util.hpp"
#include "util/encoding.hpp"

namespace tarnwick::fuzz::target_base64url {

namespace {
// Base64url reaches the decoder inside a row value or a record field at most.
constexpr std::size_t k_max_input = 65536;
}  // namespace

TARNWICK_FUZZ_TARGET(base64url) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    const auto bytes = base64url_decode(text);
    if (!bytes) return 0;
    const auto encoded = base64url_encode(*bytes);
    fuzz::require(encoded == text, "base64url: accepted text is not the canonical encoding");
    const auto again = base64url_decode(encoded);
    fuzz::require(again && *again == *bytes, "base64url: decode after encode differs");
    return 0;
}

}  // namespace tarnwick::fuzz::target_base64url
