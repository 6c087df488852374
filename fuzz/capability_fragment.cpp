// Capability keys read from a link's fragment: one key, or a record key and
// a door key joined by ".". Whatever is accepted writes back to a fragment
// that reads to the same keys.

#include "fuzz_util.hpp"
#include "substrate/capability.hpp"

namespace tarnwick::fuzz::target_capability_fragment {

namespace {
// A fragment is part of a link a person pastes; 4 KiB bounds any URL the
// pages and the command line accept.
constexpr std::size_t k_max_input = 4096;
}  // namespace

TARNWICK_FUZZ_TARGET(capability_fragment) {
    using namespace tarnwick;
    using hail::CapabilityKey;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    if (const auto key = CapabilityKey::from_fragment(text)) {
        fuzz::require(key->to_fragment() == text, "capability: accepted fragment is not the key's own");
    }
    if (const auto pair = CapabilityKey::pair_from_fragment(text)) {
        const auto fragment = CapabilityKey::pair_fragment(pair->first, pair->second);
        const auto again = CapabilityKey::pair_from_fragment(fragment);
        fuzz::require(again.has_value(), "capability: written pair is refused");
        fuzz::require(again->first == pair->first && again->second == pair->second,
                      "capability: pair reads back to other keys");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_capability_fragment
