// Signed cards as other people hand them over: what is read writes back to
// text that reads the same, and a card that verifies names the key that
// signed it.

#include "fuzz_util.hpp"
#include "substrate/card.hpp"

namespace tarnwick::fuzz::target_card {

namespace {
// A card arrives in a row value or a reply body; rows are at most 65,536 bytes.
constexpr std::size_t k_max_input = 65536;
}  // namespace

TARNWICK_FUZZ_TARGET(card) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto card = hail::SignedCard::from_json_text(fuzz::text_of(data, size));
    if (!card) return 0;
    const auto again = hail::SignedCard::from_json_text(card->to_json_text());
    fuzz::require(again.has_value(), "card: its own JSON is refused");
    fuzz::require(*again == *card, "card: its own JSON reads to another card");
    if (card->verify()) {
        const auto key = card->card().check();
        fuzz::require(key.has_value(), "card: verified, but its identity names no key");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_card
