#include "substrate/card.hpp"

#include "substrate/crypto.hpp"
#include "substrate/delegation.hpp"
#include "substrate/proof.hpp"
#include "util/encoding.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace tarnwick::hail {
namespace {

std::unexpected<CardError> card_error(CardError::Kind kind, std::string field = {}) {
    return std::unexpected(CardError{kind, std::move(field)});
}

// The card's own minimal escaping. Bytes other than the quote, the backslash
// and controls pass through unchanged, so distinct texts never sign alike.
void append_string(std::string& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += k_hex[c >> 4];
                    out += k_hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string CardError::message() const {
    switch (kind) {
        case BadDid: return "a card names a person: a bare did:dht whose key signed it";
        case TooLarge: return "the card's " + field + " is past its cap";
        case BadSignature: return "signature does not verify";
    }
    return {};
}

ordered_json Face::to_json() const {
    ordered_json out = ordered_json::object();
    out["text"] = text;
    out["hue"] = hue;
    out["seed"] = seed;
    out["style"] = style;
    return out;
}

Result<Face> Face::from_json(const json& value) {
    const auto r = TRY(JsonFields::of(value, Voice{}, "struct Face"));
    Face face;
    TRY(r.read("text", face.text));
    TRY(r.read("hue", face.hue));
    TRY(r.read("seed", face.seed));
    TRY(r.read("style", face.style));
    return face;
}

std::expected<PublicKey, CardError> Card::check() const {
    if (utf8_count(name) > k_card_name_chars) return card_error(CardError::TooLarge, "name");
    if (face.text.size() > k_face_text_bytes || face.hue >= k_card_hue_limit)
        return card_error(CardError::TooLarge, "face");
    if (!photo.empty() && photo.size() != k_photo_hash_chars) return card_error(CardError::TooLarge, "photo");
    const auto split = person::split_did(did);
    if (!split || split->device) return card_error(CardError::BadDid);
    auto key = detail::key_of_address(split->user);
    if (!key) return card_error(CardError::BadDid);
    return *key;
}

std::string Card::bytes() const {
    std::string out = "{\"did\":";
    append_string(out, did);
    out += ",\"name\":";
    append_string(out, name);
    out += ",\"face\":{\"text\":";
    append_string(out, face.text);
    out += ",\"hue\":" + std::to_string(face.hue);
    out += ",\"seed\":" + std::to_string(face.seed);
    out += ",\"style\":" + std::to_string(face.style);
    out += "},\"photo\":";
    append_string(out, photo);
    out += ",\"at\":" + std::to_string(at);
    out += '}';
    return out;
}

std::expected<SignedCard, CardError> Card::sign(const SigningKey& key) const {
    const PublicKey named = TRY(check());
    if (named != key.public_key()) return card_error(CardError::BadDid);
    std::string sig = delegation::prove(key, as_bytes(k_card_context), as_bytes(bytes()));
    return SignedCard{did, name, face, photo, at, std::move(sig)};
}

std::expected<void, CardError> SignedCard::verify() const {
    const Card c = card();
    const PublicKey key = TRY(c.check());
    if (!delegation::check_proof(key, as_bytes(k_card_context), as_bytes(c.bytes()), sig))
        return card_error(CardError::BadSignature);
    return {};
}

ordered_json SignedCard::to_json() const {
    ordered_json out = ordered_json::object();
    out["did"] = did;
    out["name"] = name;
    out["face"] = face.to_json();
    out["photo"] = photo;
    out["at"] = at;
    out["sig"] = sig;
    return out;
}

std::string SignedCard::to_json_text() const { return to_compact(to_json()); }

Result<SignedCard> SignedCard::from_json(const json& value) {
    const auto r = TRY(JsonFields::of(value, Voice{}, "struct SignedCard"));
    for (const char* required : {"did", "at", "sig"}) TRY(r.need(required));
    SignedCard card;
    TRY(r.read("did", card.did));
    TRY(r.read("name", card.name));
    TRY(r.read_with("face", card.face, Face::from_json));
    TRY(r.read("photo", card.photo));
    TRY(r.read("at", card.at));
    TRY(r.read("sig", card.sig));
    return card;
}

Result<SignedCard> SignedCard::from_json_text(std::string_view text) {
    const json value = TRY(parse_json_strict(text));
    return from_json(value);
}

namespace person {

std::string photo_hash(ByteView photo) { return base64url_encode(crypto::sha256(photo)); }

}  // namespace person
}  // namespace tarnwick::hail
