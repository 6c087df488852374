/*
 * Keeps signed cards in a map in memory, backed by a JSON file and at most one JPEG for each
 * person. Loading verifies each file before it enters the map. A put checks the card, then writes
 * the photo, then the card file, and changes the map's card last, so a card that could not be
 * written is not served. The private place_photo and the public write take no lock themselves; put
 * and sweep call them while holding it. Photos are hashed against the card on each read, so a
 * reader racing a put gets no photo rather than a wrong one.
 */
#include "model/cards.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "substrate/delegation.hpp"
#include "util/files.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnwick::cards {
namespace {

constexpr std::string_view k_card_ext = ".json";
constexpr std::string_view k_photo_ext = ".jpg";
constexpr std::array<std::uint8_t, 3> k_jpeg_start = {0xFF, 0xD8, 0xFF};
constexpr std::array<std::string_view, 2> k_held_order = {"card", "shown"};

Error refusal(std::string sentence) { return Error{ErrorKind::invalid, std::move(sentence)}; }

// The address of a bare person DID; none for anything else.
std::optional<std::string> address_of(std::string_view did) {
    auto split = hail::person::split_did(did);
    if (!split || split->device) return std::nullopt;
    return std::move(split->user);
}

bool is_jpeg(ByteView bytes) {
    // The size test comes first because std::equal reads three bytes from the input whatever its
    // length.
    return bytes.size() >= k_jpeg_start.size() && std::equal(k_jpeg_start.begin(), k_jpeg_start.end(), bytes.begin());
}

// The card held in the file, when it verifies and is filed under its own
// address.
std::optional<Held> load_entry(Env& env, const std::filesystem::path& file, std::string_view address) {
    const auto text = env.read_file(file);
    if (!text) return std::nullopt;
    auto held = Held::from_json_text(*text);
    if (!held || !held->card.verify()) return std::nullopt;
    // An empty optional never equals an address, so a card whose DID is not a bare person's is
    // passed over here too.
    if (address_of(held->card.did) != address) return std::nullopt;
    return std::move(*held);
}

}  // namespace

std::string Held::to_json_text() const {
    ordered_json out = ordered_json::object();
    out["card"] = card.to_json();
    out["shown"] = shown;
    return to_compact(out);
}

Result<Held> Held::from_json_text(std::string_view text) {
    const json value = TRY(parse_json_strict(text));
    const auto r = TRY(JsonFields::of(value, Voice{}, "struct Held", k_held_order));
    Held out;
    TRY(r.need("card"));
    TRY(r.read_with("card", out.card, hail::SignedCard::from_json));
    std::vector<std::string> shown;
    TRY(r.require("shown", shown));
    // Going through a set drops repeats: ["a","a"] loads as one space.
    out.shown = {shown.begin(), shown.end()};
    return out;
}

std::unique_ptr<Cards> Cards::at(std::filesystem::path dir, Env& env) {
    std::unique_ptr<Cards> cards(new Cards(std::move(dir), env));
    const auto listed = env.list(cards->dir_, Follow::links);
    // A folder that can't be listed, for example before the first put creates it, gives an empty
    // store.
    if (!listed) return cards;
    for (const Listed& entry : *listed) {
        const std::string name = utf8_replace_bad_bytes(entry.name);
        if (!name.ends_with(k_card_ext)) continue;
        const std::string address = name.substr(0, name.size() - k_card_ext.size());
        // Opens the file by its raw name; the cleaned-up name serves only for the suffix test and
        // the address.
        auto held = load_entry(env, cards->dir_ / entry.name, address);
        if (!held) continue;
        // The flag is not saved in the JSON, so it is worked out again here by reading and hashing
        // the photo file.
        if (!held->card.photo.empty())
            held->photo_held = jpg_at(cards->dir_, address, held->card.photo, env).has_value();
        cards->held_.insert_or_assign(address, std::move(*held));
    }
    return cards;
}

Result<PutAnswer> Cards::put(const hail::SignedCard& card, std::optional<ByteView> photo, std::string_view space,
                             Photo need, std::uint64_t now) {
    std::unique_lock lock(mutex_);
    const auto address = address_of(card.did);
    if (!address) return std::unexpected(refusal("a card names a person"));
    const auto found = held_.find(*address);
    if (found != held_.end()) {
        const Held& held = found->second;
        // A repeat that brings nothing new returns without verifying or writing, since held cards
        // were verified when they came in. The same card in a new space, or with a photo that is
        // not yet held, goes on.
        if (held.card == card && held.shown.contains(space) && (!photo || held.photo_held)) return Kept{held.card.at};
    }
    if (const auto verified = card.verify(); !verified) return std::unexpected(Error(verified.error()));
    // The first comparison guards the unsigned subtraction: with card.at 5 and now 10 the
    // difference would wrap to a huge number. A card exactly 86,400 seconds ahead still passes.
    if (card.at > now && card.at - now > k_ahead_s) return std::unexpected(refusal("a card from the future"));

    Held kept{card, {}, false};
    if (found != held_.end()) {
        const Held& held = found->second;
        // Answered before the space is recorded, so an outdated card does not add to the shown
        // list. With 100 held and 90 given, the answer is NewerHeld{100}.
        if (held.card.at > card.at) return NewerHeld{held.card.at};
        // On equal dates the held card stays, and a photo sent along is checked against that card.
        // A newer card takes over the spaces, but the photo counts as held only if both cards name
        // the same hash.
        if (held.card.at == card.at) kept = held;
        else kept = Held{card, held.shown, held.photo_held && held.card.photo == card.photo};
    }
    // Works on the copy in kept, so a failure leaves the held card and its spaces unchanged.
    auto placed = place_photo(*address, kept, photo, need);
    if (placed) {
        kept.shown.emplace(space);
        placed = write(*address, kept);
    }
    if (!placed) {
        // The photo file may have been replaced or removed on the way: what
        // the held entry says of it must match the disk, or the photo would
        // count as held and never be fetched again.
        if (found != held_.end())
            found->second.photo_held = jpg_at(dir_, *address, found->second.card.photo, *env_).has_value();
        return std::unexpected(placed.error());
    }
    // Read before the move below empties kept.
    const std::uint64_t at = kept.card.at;
    held_.insert_or_assign(*address, std::move(kept));
    return Kept{at};
}

// Brings the photo file in line with the card in kept and sets photo_held to match. A card that
// names no photo has its file removed, and a photo sent with it is ignored. If one is named but
// neither sent nor held, the put is refused when required; otherwise any file left from an earlier
// card is removed.
Result<void> Cards::place_photo(std::string_view address, Held& kept, std::optional<ByteView> photo, Photo need) {
    if (kept.card.photo.empty() || (!photo && !kept.photo_held)) {
        if (!kept.card.photo.empty() && need == Photo::required)
            return std::unexpected(refusal("the photo the card names is missing"));
        (void)env_->remove(jpg(address));
        kept.photo_held = false;
        return {};
    }
    // The photo on disk already matches this card, so there is nothing to write.
    if (!photo) return {};
    if (!is_jpeg(*photo)) return std::unexpected(refusal("the photo is not a JPEG"));
    // The limit is inclusive, and is tested before the hash so that oversized input is not hashed.
    if (photo->size() > k_photo_cap) return std::unexpected(refusal("the photo is past its cap"));
    if (hail::person::photo_hash(*photo) != kept.card.photo)
        return std::unexpected(refusal("not the photo the card names"));
    TRY(make_folders(dir_, *env_));
    TRY(write_whole(jpg(address), as_text(*photo), {}, *env_));
    kept.photo_held = true;
    return {};
}

std::optional<hail::SignedCard> Cards::card_of(std::string_view did) const {
    const auto address = address_of(did);
    if (!address) return std::nullopt;
    std::shared_lock lock(mutex_);
    const auto found = held_.find(*address);
    if (found == held_.end()) return std::nullopt;
    return found->second.card;
}

std::optional<CardAndPhoto> Cards::any(std::string_view did) const {
    auto card = card_of(did);
    if (!card) return std::nullopt;
    // The dereference holds because card_of returns a card only when the DID has an address.
    auto photo = jpg_at(dir_, *address_of(did), card->photo, *env_);
    return CardAndPhoto{std::move(*card), std::move(photo)};
}

std::optional<hail::SignedCard> Cards::shown(std::string_view space, std::string_view did) const {
    const auto address = address_of(did);
    if (!address) return std::nullopt;
    std::shared_lock lock(mutex_);
    const auto found = held_.find(*address);
    if (found == held_.end() || !found->second.shown.contains(space)) return std::nullopt;
    return found->second.card;
}

std::optional<std::string> Cards::photo(std::string_view space, std::string_view did) const {
    const auto card = shown(space, did);
    if (!card) return std::nullopt;
    return jpg_at(dir_, *address_of(did), card->photo, *env_);
}

bool Cards::has_photo(std::string_view did, std::string_view photo) const {
    const auto address = address_of(did);
    if (!address) return false;
    std::shared_lock lock(mutex_);
    const auto found = held_.find(*address);
    // Answers from memory, without reading the file. An empty photo name gives false, since
    // photo_held is never set for a card that names none.
    return found != held_.end() && found->second.photo_held && found->second.card.photo == photo;
}

std::set<std::string> Cards::addresses() const {
    std::shared_lock lock(mutex_);
    std::set<std::string> out;
    for (const auto& [address, held] : held_) out.insert(held.shown.begin(), held.shown.end());
    return out;
}

// The test runs under the write lock, so it must not call back into this store: the mutex is not
// recursive.
void Cards::sweep(const KeepTest& keep) {
    std::unique_lock lock(mutex_);
    // Collected first and erased afterwards, as erasing inside the loop would invalidate its
    // iterator.
    std::vector<std::string> gone;
    for (auto& [address, held] : held_) {
        const std::size_t before = held.shown.size();
        std::erase_if(held.shown, [&](const std::string& space) { return !keep(held.card.did, space); });
        // Also true for an entry loaded with an empty list, which therefore goes at the first
        // sweep.
        if (held.shown.empty()) {
            gone.push_back(address);
        } else if (held.shown.size() != before) {
            if (const auto written = write(address, held); !written) diag("cards", written.error().message);
        }
    }
    for (const std::string& address : gone) {
        held_.erase(address);
        (void)env_->remove(json(address));
        (void)env_->remove(jpg(address));
    }
}

// Inside the class this name hides the json type, so json(address) in write and sweep is a path,
// not a JSON value.
std::filesystem::path Cards::json(std::string_view address) const {
    return dir_ / (std::string(address) + std::string(k_card_ext));
}

std::filesystem::path Cards::jpg(std::string_view address) const {
    return dir_ / (std::string(address) + std::string(k_photo_ext));
}

Result<void> Cards::write(std::string_view address, const Held& held) const {
    TRY(make_folders(dir_, *env_));
    return write_whole(json(address), held.to_json_text(), {}, *env_);
}

std::optional<std::string> jpg_at(const std::filesystem::path& dir, std::string_view address,
                                  std::string_view expected, Env& env) {
    if (expected.empty()) return std::nullopt;
    auto bytes = env.read_file(dir / (std::string(address) + std::string(k_photo_ext)));
    if (!bytes || hail::person::photo_hash(as_bytes(*bytes)) != expected) return std::nullopt;
    return std::move(*bytes);
}

KeepTest on_roster(std::function<std::optional<roles::MemberList>(std::string_view space)> roster_of) {
    return [roster_of = std::move(roster_of)](std::string_view did, std::string_view space) {
        // The roster is fetched anew for each person and space asked about, so changes to it count
        // at once. The local copy keeps the pointer from role_of valid while it is compared.
        const auto roster = roster_of(space);
        return roster && roster->role_of(did) != nullptr;
    };
}

}  // namespace tarnwick::cards
