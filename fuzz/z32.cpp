// z-base-32 decoder, and addresses read from it: accepted text is the one
// encoding of its bytes, and an accepted address gives back its own text.

#include "fuzz_util.hpp"
#include "substrate/record_error.hpp"
#include "substrate/text.hpp"

namespace tarnwick::fuzz::target_z32 {

namespace {
// z-base-32 comes inside did:dht identities, row keys and record names; a
// row key is at most 256 bytes, a DNS name at most 253.
constexpr std::size_t k_max_input = 256;
}  // namespace

TARNWICK_FUZZ_TARGET(z32) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    if (const auto bytes = hail::z32::decode(text)) {
        const auto encoded = hail::z32::encode(*bytes);
        fuzz::require(encoded == text, "z32: accepted text is not the encoding of its bytes");
        const auto again = hail::z32::decode(encoded);
        fuzz::require(again && *again == *bytes, "z32: decode after encode differs");
    }
    if (const auto key = hail::record::decode_pk(text)) {
        fuzz::require(text.size() == 52, "address: accepted with a length other than 52");
        fuzz::require(hail::record::encode_pk(*key) == text, "address: key gives another address");
        fuzz::require(key->address() == text, "address: key gives another address");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_z32
