// What other people and other devices send the presence, cards and notices
// code: a PRESENCE word as the door and a telling read it, a CARD.PUT body,
// and a notice row of another device. The first byte picks which. Reading
// never throws; a word's state is a text; an offer that reads writes back
// to the same card; a notice row gives at most one item, never our own.

#include <string>

#include "fuzz_util.hpp"
#include "model/people_rules.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_people_words {

TARNWICK_FUZZ_TARGET(people_words) {
    using namespace tarnwick;
    if (size < 1 || size > people::k_card_put_bytes + 1) return -1;
    const std::string_view input = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            if (input.size() > people::k_presence_body_bytes) return 0;
            auto word = parse_json(input);
            if (!word) return 0;
            const std::string state = people::presence_state(*word);
            fuzz::require(!state.empty() || (word->is_object() && word->contains("state")), "an empty state came from nowhere");
            (void)people::tell_on_tick("online", state, std::nullopt);
            return 0;
        }
        case 1: {
            auto offer = people::card_put_of(input);
            if (!offer) return 0;
            const ordered_json form = people::card_json(offer->card, std::nullopt);
            auto again = people::card_put_of(to_compact(form));
            fuzz::require(again.has_value(), "a card's own form does not read back");
            fuzz::require(again->card == offer->card, "a card read back differs");
            return 0;
        }
        default: {
            const std::size_t cut = input.find('\n');
            const std::string key(input.substr(0, cut));
            auto value = parse_json(cut == std::string_view::npos ? std::string_view("{}") : input.substr(cut + 1));
            if (!value) return 0;
            const json items = people::notices_elsewhere({{key, *value}}, "own", {{"own", "me"}});
            fuzz::require(items.size() <= 1, "one row gave several items");
            for (const auto& item : items) fuzz::require(item["device"] != "own", "our own row came back");
            (void)people::notice_tally(*value);
            (void)people::said(*value);
            return 0;
        }
    }
}

}  // namespace tarnwick::fuzz::target_people_words
