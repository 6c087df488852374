#pragma once
// Cards: what a person shows of themselves (identity, name, drawn face and
// photo hash), signed by the person's own identity key so that anyone can
// verify a card without asking anybody.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "substrate/keys.hpp"
#include "util/bytes.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::hail {

inline constexpr std::string_view k_card_context = "hail/card/v1";
inline constexpr std::size_t k_card_name_chars = 64;
inline constexpr std::size_t k_face_text_bytes = 32;
inline constexpr std::uint16_t k_card_hue_limit = 360;
inline constexpr std::size_t k_photo_hash_chars = 43;

struct Face {
    std::string text;
    std::uint16_t hue = 0;
    std::uint16_t seed = 0;
    std::uint8_t style = 0;  // 0: no face chosen

    bool is_unset() const { return text.empty() && hue == 0 && seed == 0 && style == 0; }

    ordered_json to_json() const;
    // Missing members take their defaults.
    static Result<Face> from_json(const json& value);

    bool operator==(const Face&) const = default;
};

struct CardError {
    enum Kind { BadDid, TooLarge, BadSignature };
    Kind kind = BadDid;
    std::string field;  // TooLarge: "name", "face" or "photo"

    std::string message() const;
    operator Error() const { return Error{ErrorKind::invalid, message()}; }
    bool operator==(const CardError&) const = default;
};

struct SignedCard;

struct Card {
    std::string did;  // a bare did:dht:<address>
    std::string name;
    Face face;
    std::string photo;  // empty, or the photo hash
    std::uint64_t at = 0;

    // The key that must have signed the card.
    std::expected<PublicKey, CardError> check() const;
    // Compact JSON of the five fields, without the context prefix.
    std::string bytes() const;
    std::expected<SignedCard, CardError> sign(const SigningKey& key) const;

    bool operator==(const Card&) const = default;
};

struct SignedCard {
    std::string did;
    std::string name;
    Face face;
    std::string photo;
    std::uint64_t at = 0;
    std::string sig;

    Card card() const { return Card{did, name, face, photo, at}; }
    std::expected<void, CardError> verify() const;

    ordered_json to_json() const;
    std::string to_json_text() const;
    static Result<SignedCard> from_json(const json& value);
    // Refuses a member named twice.
    static Result<SignedCard> from_json_text(std::string_view text);

    bool operator==(const SignedCard&) const = default;
};

namespace person {
// Unpadded base64url of the SHA-256 of the photo's bytes: 43 characters.
std::string photo_hash(ByteView photo);
}  // namespace person

}  // namespace tarnwick::hail
