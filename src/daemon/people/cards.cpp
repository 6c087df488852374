// People's cards: this person's own card, signed lazily and cached; cards
// offered at this device's doors; cards taken from another door's view,
// their photos fetched afterwards; and the lookups the door and the owner
// API answer from.

#include <iostream>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/cards.hpp"
#include "model/keeper.hpp"
#include "peer/reply.hpp"
#include "peer/verbs.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {

// Raising the photo cap alone would leave the reply limit too small for the largest photo plus its
// head, so the build stops instead.
static_assert(peer::k_max_photo_reply == cards::k_photo_cap + peer::k_max_reply_head,
              "a photo reply is read with the photo cap and its head");

namespace {

// A clock reading of 0 counts as no time. Otherwise milliseconds are cut to whole seconds: 1,999
// gives 1.
std::optional<std::uint64_t> now_or_none(Daemon& d) {
    const std::uint64_t ms = d.env().now_ms();
    if (ms == 0) return std::nullopt;
    return ms / 1000;
}

// Only a bool leaves the callback, so no pointer into the roster outlives the read.
bool on_live_roster(const door::LiveSpace& live, std::string_view did) {
    return live.access->roster.read([&](const roles::MemberList& r) { return r.role_of(did) != nullptr; });
}

// The live space of the address when the identity is on its roster.
std::shared_ptr<door::LiveSpace> member_space(Daemon& d, std::string_view address, std::string_view did) {
    // An unknown space and a person missing from its roster both give null, so callers answer the
    // two cases alike.
    auto live = live_space(d, address);
    if (!live || !on_live_roster(*live, did)) return nullptr;
    return live;
}

}  // namespace

// The own-card turn is held throughout, so of two callers at once the second finds the card the
// first one signed and kept. Each way out with nothing comes before `keep_own_card`, so a failure
// is not cached and the next call tries again.
std::optional<CardPair> own_card(Daemon& d) {
    std::lock_guard turn(d.own_card_turn());
    if (auto held = d.held_own_card()) return held;
    keeper::Keeper k = d.keeper();
    std::optional<Bytes> photo;
    // An avatar that gives no bytes leaves the photo unset, and the card is then made as if there
    // were none.
    if (!k.display.avatar.empty())
        if (auto bytes = keeper::Display::avatar_bytes(k.display.avatar)) photo = std::move(*bytes);
    // A `card_at` of 0 means the card was never dated. Only then does an empty profile give no
    // card: once dated, a card is signed even if the name, face and photo have since been cleared.
    if (k.card_at == 0) {
        if (k.display.name.empty() && k.display.face.is_unset() && !photo) return std::nullopt;
        const std::uint64_t now = d.env().now_ms() / 1000;
        // `edit_keeper` saves under the write lock and tells the other
        // devices; the own-card turn is taken first, as everywhere.
        auto saved = edit_keeper(d, [&](keeper::Keeper& rec) {
            // `k` is a copy taken before this edit, so the date is tested again on the record
            // itself; a date set in between is kept.
            if (rec.card_at == 0 && now != 0) rec.card_at = now;
        });
        if (!saved) return std::nullopt;
        // Read back instead of taken from `now`, so that the signed card bears the saved date even
        // when another writer set it.
        k.card_at = d.keeper().card_at;
    }
    // The card carries only the photo's hash, or an empty text without a photo; the bytes travel
    // beside it in the pair.
    hail::Card card{d.user_did(), k.display.name, k.display.face,
                    photo ? hail::person::photo_hash(*photo) : std::string(), k.card_at};
    const auto key = identity_key(d);
    if (!key) return std::nullopt;
    auto signed_card = card.sign(*key);
    if (!signed_card) return std::nullopt;
    d.keep_own_card(*signed_card, photo);
    return CardPair{std::move(*signed_card), std::move(photo)};
}

ordered_json card_json(const CardPair& pair) { return people::card_json(pair.first, pair.second); }

// The tests run from cheap to costly: the size before parsing, the card's owner before the photo
// is decoded. A caller can put no card but their own, and nothing reaches the store until all of
// these pass.
CardPut put_card(Daemon& d, std::string_view address, std::string_view caller, std::string_view body) {
    if (body.size() > people::k_card_put_bytes) return CardPut{413, std::string(people::k_card_too_large), 0, false};
    auto offered = people::card_put_of(body);
    if (!offered) return CardPut{400, "bad card: " + offered.error().message, 0, false};
    if (offered->card.did != caller) return CardPut{403, "a card is its own person's", 0, false};
    std::optional<Bytes> photo;
    if (offered->photo) {
        photo = base64url_decode(*offered->photo);
        if (!photo) return CardPut{400, "bad photo", 0, false};
    }
    const auto now = now_or_none(d);
    std::optional<ByteView> photo_view;
    if (photo) photo_view = ByteView(*photo);
    auto put = d.cards().put(offered->card, photo_view, address, cards::Photo::required, now.value_or(0));
    if (!put) return CardPut{400, put.error().message, 0, false};
    tell_changed(d, "book", std::nullopt);
    // A newer card already held answers 409 with that card's time, so the caller learns what it
    // has to exceed. `std::get` below throws on a third alternative, so a new outcome of `put`
    // needs its own branch here.
    if (const auto* newer = std::get_if<cards::NewerHeld>(&*put)) return CardPut{409, {}, newer->at, true};
    return CardPut{200, {}, std::get<cards::Kept>(*put).at, false};
}

// The roster is asked first, for the own photo too. Someone not on it and someone without a photo
// give the same empty answer.
std::optional<std::string> photo_here(Daemon& d, std::string_view address, std::string_view did) {
    if (!member_space(d, address, did)) return std::nullopt;
    if (did == d.user_did()) {
        auto own = own_card(d);
        if (!own || !own->second) return std::nullopt;
        return std::string(as_text(*own->second));
    }
    return d.cards().photo(address, did);
}

std::optional<hail::SignedCard> card_here(Daemon& d, std::string_view address, std::string_view did) {
    if (!member_space(d, address, did)) return std::nullopt;
    // This person's card comes from `own_card`, which signs it on first need, and not from the
    // store of other people's cards.
    if (did == d.user_did()) {
        auto own = own_card(d);
        if (!own) return std::nullopt;
        return std::move(own->first);
    }
    return d.cards().shown(address, did);
}

// No roster is asked here, unlike in `card_here`, and a card held from any space will do; a caller
// that answers for one space needs `card_here` or `photo_here`.
std::optional<CardPair> card_of(Daemon& d, std::string_view did) {
    if (did == d.user_did()) return own_card(d);
    auto held = d.cards().any(did);
    if (!held) return std::nullopt;
    std::optional<Bytes> photo;
    if (held->photo) photo = Bytes(as_bytes(*held->photo).begin(), as_bytes(*held->photo).end());
    return CardPair{std::move(held->card), std::move(photo)};
}

// Works in two passes: every acceptable card is put without its photo first, and only then are
// photos fetched one by one. A slow or failing fetch thus holds back no card, and a bad entry is
// skipped without ending the pass.
void take_cards(Daemon& d, std::string_view address, const json& people, const PhotoFetch& fetch) {
    const std::string me = d.user_did();
    const roles::MemberList roster = space_members(d, address);
    const std::uint64_t now = now_or_none(d).value_or(0);
    if (!people.is_array()) return;
    std::vector<hail::SignedCard> wanted;
    for (const auto& entry : people) {
        if (!entry.is_object()) continue;
        const auto did_at = entry.find("did");
        if (did_at == entry.end() || !did_at->is_string()) continue;
        const std::string did = did_at->get<std::string>();
        // The other door's view does not decide who belongs: the own card and cards of people
        // missing from the roster read above are passed over.
        if (did == me || !roster.role_of(did)) continue;
        const auto card_at = entry.find("card");
        if (card_at == entry.end()) continue;
        auto card = hail::SignedCard::from_json(*card_at);
        // The signed card must name the same person as the entry around it, since the roster test
        // was made on the entry's `did`.
        if (!card || card->did != did) continue;
        auto put = d.cards().put(*card, std::nullopt, address, cards::Photo::optional, now);
        if (!put) {
            std::cerr << "card for " << did << ": " << put.error().message << '\n';
            continue;
        }
        // A photo is fetched only for a card kept just now that names one not yet held, so taking
        // the same view again does not fetch photos already here.
        if (std::holds_alternative<cards::Kept>(*put) && !card->photo.empty() &&
            !d.cards().has_photo(did, card->photo))
            wanted.push_back(std::move(*card));
    }
    for (const auto& card : wanted) {
        auto got = fetch(card.did);
        if (!got) {
            std::cerr << "card photo for " << card.did << ": " << got.error().message << '\n';
            continue;
        }
        // A fetch can succeed and still bring nothing, when the door has no photo; that is passed
        // over without a log line, unlike a failure.
        if (!*got) continue;
        if (auto put = d.cards().put(card, ByteView(as_bytes(**got)), address, cards::Photo::required, now); !put)
            std::cerr << "card photo for " << card.did << ": " << put.error().message << '\n';
    }
}

void take_cards_from(Daemon& d, std::string_view address, const json& people, std::string_view way,
                     const hail::CapabilityKey& key, std::string_view token) {
    // These copies and `door` must outlive the lambda's last call. They do, because `take_cards`
    // calls `fetch` only before it returns and does not store it.
    const std::string way_text(way), at(address), token_text(token);
    const peer::Door door{way_text, at, key, token_text};
    take_cards(d, address, people, [&](std::string_view did) -> Result<std::optional<std::string>> {
        auto got = peer::card_photo(door, did);
        if (!got) return std::unexpected(static_cast<Error>(got.error()));
        return std::move(*got);
    });
}

}  // namespace tarnwick::daemon
