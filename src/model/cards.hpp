#pragma once
// Other people's cards: for each person, the newest signed card seen, the
// spaces at whose door it was shown, and its photo, kept in the profile's
// `cards` folder as "<address>.json" (the card and the spaces) and
// "<address>.jpg" (the photo the card names, while it names one). A person
// is named by a bare `did:dht` DID; the files by its 52-character address.
//
// One store per daemon, shared by every request task and the sync and start
// tasks. `put` and `sweep` hold the write lock for their whole run, file
// writes included; the readers take the read lock only to look up and copy,
// and read photo files after releasing it. Every call that touches the disk
// blocks. Readers never fail: what cannot be read or does not match is none.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "model/roles.hpp"
#include "substrate/card.hpp"
#include "util/bytes.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::cards {

// A photo file holds at most this many bytes.
inline constexpr std::size_t k_photo_cap = 49'152;
// A card may be dated at most this far ahead of the clock, in seconds.
inline constexpr std::uint64_t k_ahead_s = 86'400;

// One person's entry.
struct Held {
    hail::SignedCard card;
    std::set<std::string, std::less<>> shown;  // addresses of the spaces it was put in
    bool photo_held = false;      // in memory only: the photo file matches the card

    // {"card": ..., "shown": [...]}, compact, without `photo_held`.
    std::string to_json_text() const;
    // Both keys required, a key given twice refused, others skipped; the
    // two values may also come as an array in that order.
    static Result<Held> from_json_text(std::string_view text);
};

struct Kept {
    std::uint64_t at = 0;
    bool operator==(const Kept&) const = default;
};
struct NewerHeld {
    std::uint64_t at = 0;
    bool operator==(const NewerHeld&) const = default;
};
using PutAnswer = std::variant<Kept, NewerHeld>;

// Whether a put must bring the photo its card names when none is held.
enum class Photo { required, optional };

// A held card and its photo's bytes (none when the file is missing or does
// not match).
struct CardAndPhoto {
    hail::SignedCard card;
    std::optional<std::string> photo;
};

// Whether the person (a DID) may still be shown in the space (an address).
using KeepTest = std::function<bool(std::string_view did, std::string_view space)>;

class Cards {
public:
    // Fills the store from the folder; never fails. Entries that do not read,
    // do not verify, or are filed under another address than their card's
    // are passed over and left on disk. `env` must outlive the store.
    static std::unique_ptr<Cards> at(std::filesystem::path dir, Env& env = Env::system());

    // Keeps a card shown at the door of `space`: "a card names a person",
    // the card's own refusal, "a card from the future" (dated more than a
    // day after `now`, in seconds), "the photo the card names is missing",
    // "the photo is not a JPEG", "the photo is past its cap", "not the photo
    // the card names", or an I/O error. A newer held card wins (NewerHeld).
    // On failure the held entry stays, with `photo_held` checked against the
    // file again, since a failed put may have replaced or removed it.
    Result<PutAnswer> put(const hail::SignedCard& card, std::optional<ByteView> photo, std::string_view space,
                          Photo need, std::uint64_t now);

    std::optional<CardAndPhoto> any(std::string_view did) const;
    // The card when it was shown in the space.
    std::optional<hail::SignedCard> shown(std::string_view space, std::string_view did) const;
    // That card's photo, when the file matches it.
    std::optional<std::string> photo(std::string_view space, std::string_view did) const;
    bool has_photo(std::string_view did, std::string_view photo) const;
    // Every space any held card was shown in.
    std::set<std::string> addresses() const;

    // Drops each space the test no longer allows from each entry; an entry
    // left with none goes, with its files. A failed rewrite is printed and
    // the sweep goes on.
    void sweep(const KeepTest& keep);

    std::filesystem::path json(std::string_view address) const;
    std::filesystem::path jpg(std::string_view address) const;
    // Creates the folder with its parents and replaces the card file whole.
    Result<void> write(std::string_view address, const Held& held) const;

    Cards(const Cards&) = delete;
    Cards& operator=(const Cards&) = delete;

private:
    Cards(std::filesystem::path dir, Env& env) : dir_(std::move(dir)), env_(&env) {}
    // Step 6 of a put: the photo of the card being kept.
    Result<void> place_photo(std::string_view address, Held& kept, std::optional<ByteView> photo, Photo need);
    std::optional<hail::SignedCard> card_of(std::string_view did) const;

    std::filesystem::path dir_;
    Env* env_;
    mutable std::shared_mutex mutex_;
    std::map<std::string, Held, std::less<>> held_;
};

// The photo file's bytes when `expected` is not empty and is the digest of
// those bytes; none otherwise.
std::optional<std::string> jpg_at(const std::filesystem::path& dir, std::string_view address,
                                  std::string_view expected, Env& env = Env::system());

// The daemon's keep test: a person stays shown in a space while on that
// space's roster. `roster_of` gives a space's roster, or none when this
// device holds no such space (which then keeps nobody).
KeepTest on_roster(std::function<std::optional<roles::MemberList>(std::string_view space)> roster_of);

}  // namespace tarnwick::cards
