#include "model/identity_mark.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "substrate/record_error.hpp"
#include "substrate/text.hpp"

namespace tarnwick::mark {

const std::array<std::string_view, 64> k_emoji = {
    "\U0001F330",  // 0 chestnut
    "\U00002693",  // 1 anchor
    "\U0001F951",  // 2 avocado
    "\U0001FA93",  // 3 axe
    "\U0001F388",  // 4 balloon
    "\U0001F3C0",  // 5 basketball and hoop
    "\U0001F6B2",  // 6 bicycle
    "\U0001F426",  // 7 bird
    "\U0001F97E",  // 8 hiking boot
    "\U0001F35E",  // 9 bread
    "\U0001F9E0",  // 10 brain
    "\U0001FAB2",  // 11 beetle
    "\U0001F98B",  // 12 butterfly
    "\U0001F335",  // 13 cactus
    "\U0001F382",  // 14 birthday cake
    "\U0001F697",  // 15 automobile
    "\U0001F955",  // 16 carrot
    "\U0001F431",  // 17 cat face
    "\U0001F9C0",  // 18 cheese wedge
    "\U0001F352",  // 19 cherries
    "\U0001F340",  // 20 four leaf clover
    "\U00002615",  // 21 hot beverage
    "\U0001F9ED",  // 22 compass
    "\U0001F36A",  // 23 cookie
    "\U0001F42E",  // 24 cow face
    "\U0001F451",  // 25 crown
    "\U0001F3B2",  // 26 game die
    "\U0001F436",  // 27 dog face
    "\U0001F95A",  // 28 egg
    "\U0001FAB6",  // 29 feather
    "\U0001F525",  // 30 fire
    "\U0001F41F",  // 31 fish
    "\U0001F3C1",  // 32 chequered flag
    "\U0001F337",  // 33 tulip
    "\U0001F3C8",  // 34 american football
    "\U0001F47B",  // 35 ghost
    "\U0001F381",  // 36 wrapped present
    "\U0001F3B8",  // 37 guitar
    "\U0001F354",  // 38 hamburger
    "\U0001F528",  // 39 hammer
    "\U0001F434",  // 40 horse face
    "\U0001F366",  // 41 soft ice cream
    "\U0001F9F2",  // 42 magnet
    "\U0001F3B5",  // 43 musical note
    "\U0001F34A",  // 44 tangerine
    "\U0001F3A8",  // 45 artist palette
    "\U0001F43E",  // 46 paw prints
    "\U0001F3B9",  // 47 musical keyboard
    "\U0001F355",  // 48 slice of pizza
    "\U0001F331",  // 49 seedling
    "\U0001F37F",  // 50 popcorn
    "\U0001F430",  // 51 rabbit face
    "\U0001F308",  // 52 rainbow
    "\U0001F680",  // 53 rocket
    "\U000026F5",  // 54 sailboat
    "\U0001F990",  // 55 shrimp
    "\U0001F455",  // 56 t-shirt
    "\U000026FA",  // 57 tent
    "\U0001F9B7",  // 58 tooth
    "\U0001F68A",  // 59 tram
    "\U0001F333",  // 60 deciduous tree
    "\U0001F3C6",  // 61 trophy
    "\U00002614",  // 62 umbrella with rain drops
    "\U0001F47D",  // 63 extraterrestrial alien
};

namespace {
constexpr std::string_view k_did_dht = "did:dht:";
constexpr std::int32_t k_tail_chars = 4;
// UTF-8 resynchronises within three bytes, so the last 64 bytes decode to
// the same last four characters as the whole text would.
constexpr std::size_t k_tail_window = 64;
}  // namespace

std::string tail(std::string_view text) {
    if (text.size() > k_tail_window) text = text.substr(text.size() - k_tail_window);
    // Bytes that are no UTF-8 come out as U+FFFD.
    const icu::UnicodeString whole =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    const std::int32_t from = whole.moveIndex32(whole.length(), -k_tail_chars);
    icu::UnicodeString last = whole.tempSubString(from);
    last.toUpper(icu::Locale::getRoot());
    std::string out;
    last.toUTF8String(out);
    return out;
}

std::string of_key(std::span<const std::uint8_t, 32> key) {
    std::uint8_t folded = 0;
    for (const std::uint8_t b : key) folded ^= b;
    std::string out(k_emoji[folded & 0x3F]);
    out.push_back(' ');
    out += tail(hail::z32::encode(key));
    return out;
}

std::string of_did(std::string_view did) {
    if (did.starts_with(k_did_dht)) {
        if (const auto key = hail::record::decode_pk(did.substr(k_did_dht.size()))) return of_key(key->bytes());
    }
    return tail(did);
}

}  // namespace tarnwick::mark
