#include "substrate/capability.hpp"

#include <cstdlib>

#include "substrate/crypto.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

namespace tarnwick::hail {
namespace {

constexpr std::string_view k_seed_salt = "qorn/k2";
constexpr std::string_view k_child_salt = "qorn/k2/bex";
constexpr std::string_view k_published_context = "hail/v0/published";
constexpr std::size_t k_nonce_size = 12;
constexpr std::size_t k_tag_size = 16;

SecretArray<32> hkdf32(std::string_view salt, ByteView ikm, std::string_view info) {
    SecretArray<32> out;
    // An expansion to 32 bytes is always within HKDF-SHA512's limit; only a
    // broken library fails here.
    if (!crypto::hkdf_sha512(as_bytes(salt), ikm, as_bytes(info), out.mut())) std::abort();
    return out;
}

}  // namespace

std::string CapabilityError::message() const {
    switch (kind) {
        case BadFragment: return "fragment is not valid base64url or not 32 bytes";
        case Truncated: return "sealed payload is too short";
        case OpenFailed: return "decryption failed (wrong key or tampered payload)";
        case SealFailed: return "encryption failed";
    }
    return {};
}

const char* CapabilityError::name() const {
    switch (kind) {
        case BadFragment: return "BadFragment";
        case Truncated: return "Truncated";
        case OpenFailed: return "OpenFailed";
        case SealFailed: return "SealFailed";
    }
    return "";
}

Seed Seed::generate() {
    SecretArray<32> bytes;
    random_fill(bytes.mut());
    return Seed(bytes.view());
}

SigningKey Seed::derive_key(std::string_view label) const {
    const SecretArray<32> secret = hkdf32(k_seed_salt, bytes_.view(), label);
    return SigningKey(secret.view());
}

SigningKey Seed::user_key() const { return derive_key("user"); }

SigningKey Seed::frame_key(std::uint64_t index) const { return derive_key("frame/" + std::to_string(index)); }

CapabilityKey CapabilityKey::generate() {
    SecretArray<32> bytes;
    random_fill(bytes.mut());
    return CapabilityKey(bytes.view());
}

CapabilityResult<Bytes> CapabilityKey::seal(ByteView plaintext, ByteView associated) const {
    Bytes out(k_nonce_size + plaintext.size() + k_tag_size);
    random_fill(std::span(out).first(k_nonce_size));
    const std::span<const std::uint8_t, 12> nonce(out.data(), k_nonce_size);
    if (!crypto::aes256gcm_seal(bytes_.view(), nonce, plaintext, associated, std::span(out).subspan(k_nonce_size)))
        return std::unexpected(CapabilityError{CapabilityError::SealFailed});
    return out;
}

CapabilityResult<Bytes> CapabilityKey::open(ByteView sealed, ByteView associated) const {
    if (sealed.size() < k_nonce_size + k_tag_size) return std::unexpected(CapabilityError{CapabilityError::Truncated});
    const std::span<const std::uint8_t, 12> nonce(sealed.data(), k_nonce_size);
    Bytes plain(sealed.size() - k_nonce_size - k_tag_size);
    if (!crypto::aes256gcm_open(bytes_.view(), nonce, sealed.subspan(k_nonce_size), associated, plain))
        return std::unexpected(CapabilityError{CapabilityError::OpenFailed});
    return plain;
}

CapabilityKey CapabilityKey::derived(std::string_view label) const {
    const SecretArray<32> child = hkdf32(k_child_salt, bytes_.view(), label);
    return CapabilityKey(child.view());
}

CapabilityKey CapabilityKey::published(std::string_view address) {
    Bytes input(k_published_context.begin(), k_published_context.end());
    input.push_back(0);
    input.insert(input.end(), address.begin(), address.end());
    auto digest = crypto::sha256(input);
    CapabilityKey key(digest);
    secure_wipe(digest.data(), digest.size());
    return key;
}

std::string CapabilityKey::to_fragment() const { return base64url_encode(bytes_.view()); }

CapabilityResult<CapabilityKey> CapabilityKey::from_fragment(std::string_view text) {
    auto decoded = base64url_decode(text);
    if (!decoded || decoded->size() != 32) {
        if (decoded) secure_wipe(decoded->data(), decoded->size());
        return std::unexpected(CapabilityError{CapabilityError::BadFragment});
    }
    CapabilityKey key(std::span<const std::uint8_t, 32>(decoded->data(), 32));
    secure_wipe(decoded->data(), decoded->size());
    return key;
}

std::string CapabilityKey::pair_fragment(const CapabilityKey& record_key, const CapabilityKey& door_key) {
    if (record_key == door_key) return record_key.to_fragment();
    return record_key.to_fragment() + "." + door_key.to_fragment();
}

CapabilityResult<std::pair<CapabilityKey, CapabilityKey>> CapabilityKey::pair_from_fragment(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) {
        auto key = TRY(from_fragment(text));
        return std::pair{key, key};
    }
    auto record_key = TRY(from_fragment(text.substr(0, dot)));
    auto door_key = TRY(from_fragment(text.substr(dot + 1)));
    return std::pair{std::move(record_key), std::move(door_key)};
}

}  // namespace tarnwick::hail
