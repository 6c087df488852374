// A card put at a door as another person's device sends it: the card's JSON,
// then (after a NUL byte) the photo's bytes. Whatever is kept reads back as
// shown in the space; a newer held card is newer; a held record written
// reads back the same.

#include <cstdlib>
#include <string>

#include "fuzz_util.hpp"
#include "model/cards.hpp"
#include "util/files.hpp"

namespace tarnwick::fuzz::target_card_put {

namespace {
// A card comes in a request body with its photo: a row's worth of JSON and
// a photo a little past its cap.
constexpr std::size_t k_max_input = 65536 + 49152 + 64;
constexpr std::uint64_t k_now = 1'800'000'000;
constexpr std::string_view k_space = "space";

// One folder per run, removed at exit; held through a pointer so that it
// outlives the static destructors that run before the exit handler.
const std::filesystem::path& folder() {
    static const std::filesystem::path* const dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "card_put.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) tarnwick::fuzz::broken("card_put: no temporary folder");
        const auto* made = new std::filesystem::path(std::filesystem::path(pattern) / "cards");
        std::atexit([] { (void)tarnwick::remove_tree(folder().parent_path()); });
        return made;
    }();
    return *dir;
}
}  // namespace

TARNWICK_FUZZ_TARGET(card_put) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const std::string_view input = fuzz::text_of(data, size);
    const auto nul = input.find('\0');
    const std::string_view card_text = input.substr(0, nul);
    std::optional<ByteView> photo;
    if (nul != std::string_view::npos) photo = as_bytes(input.substr(nul + 1));

    if (const auto held = cards::Held::from_json_text(card_text)) {
        const auto again = cards::Held::from_json_text(held->to_json_text());
        fuzz::require(again && again->card == held->card && again->shown == held->shown,
                      "cards: a held record reads back otherwise");
    }

    const auto card = hail::SignedCard::from_json_text(card_text);
    if (!card) return 0;
    (void)remove_tree(folder());
    const auto store = cards::Cards::at(folder());
    const auto answer = store->put(*card, photo, k_space, cards::Photo::optional, k_now);
    if (answer && std::holds_alternative<cards::Kept>(*answer)) {
        fuzz::require(store->shown(k_space, card->did) == *card, "cards: a kept card is not shown");
        fuzz::require(!photo || card->photo.empty() || store->has_photo(card->did, card->photo),
                      "cards: a kept photo is not held");
        const auto reopened = cards::Cards::at(folder());
        fuzz::require(reopened->shown(k_space, card->did) == *card, "cards: a kept card is not there after a restart");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_card_put
