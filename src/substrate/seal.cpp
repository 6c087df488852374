/*
 * Seals bytes to an Ed25519 public key and opens them with the matching signing key. Both sides
 * turn the Ed25519 key into its X25519 form, agree a secret with the one-time key and pass it
 * through derive, so they reach the same capability key. The one-time public key travels at the
 * front of the blob, and open_with needs it before anything else.
 */
#include "substrate/seal.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "substrate/capability.hpp"
#include "substrate/crypto.hpp"
#include "util/random.hpp"

namespace tarnwick::hail::delegation {
namespace {

constexpr std::size_t k_key_bytes = 32;

std::unexpected<DelegationError> sealed_error() { return std::unexpected(DelegationError{DelegationError::Sealed, {}}); }

}  // namespace

std::expected<SecretArray<32>, DelegationError> derive(std::span<const std::uint8_t, 32> shared,
                                                       std::span<const std::uint8_t, 32> one_time_public,
                                                       const PublicKey& recipient) {
    // Both public keys enter the salt, so the derived key belongs to this pair alone. The order,
    // one-time key first, must stay the same or existing blobs no longer open.
    std::array<std::uint8_t, 64> salt{};
    std::copy(one_time_public.begin(), one_time_public.end(), salt.begin());
    std::copy(recipient.bytes().begin(), recipient.bytes().end(), salt.begin() + 32);
    SecretArray<32> key;
    if (!crypto::hkdf_sha512(salt, shared, as_bytes(k_seal_info), key.mut())) return sealed_error();
    return key;
}

std::expected<Bytes, DelegationError> seal_to(std::string_view recipient_address, ByteView plaintext,
                                              ByteView associated) {
    const auto recipient = detail::key_of_address(recipient_address);
    if (!recipient) return std::unexpected(DelegationError{DelegationError::BadKey, {}});
    // libsodium refuses points of small order or outside the main subgroup:
    // no honest key is one, and the agreed secret would be predictable.
    std::array<std::uint8_t, k_key_bytes> recipient_x{};
    if (crypto_sign_ed25519_pk_to_curve25519(recipient_x.data(), recipient->bytes().data()) != 0)
        return std::unexpected(DelegationError{DelegationError::BadKey, {}});

    SecretArray<k_key_bytes> one_time;
    // Any 32 random bytes will do as the secret, since X25519 clamps the scalar itself.
    random_fill(one_time.mut());
    std::array<std::uint8_t, k_key_bytes> one_time_public{};
    crypto_scalarmult_base(one_time_public.data(), one_time.data());
    SecretArray<k_key_bytes> shared;
    // Nonzero means the agreed secret came out all zero, so nothing may be derived from it.
    if (crypto_scalarmult(shared.data(), one_time.data(), recipient_x.data()) != 0)
        return std::unexpected(DelegationError{DelegationError::BadKey, {}});

    // The Ed25519 form of the recipient goes in, not recipient_x; open_with does likewise.
    const SecretArray<32> derived = TRY(derive(shared.view(), one_time_public, *recipient));
    const CapabilityKey key(derived.view());
    auto sealed = key.seal(plaintext, associated);
    if (!sealed) return sealed_error();

    Bytes blob(k_key_bytes + sealed->size());
    std::copy(one_time_public.begin(), one_time_public.end(), blob.begin());
    std::copy(sealed->begin(), sealed->end(), blob.begin() + k_key_bytes);
    return blob;
}

std::expected<Bytes, DelegationError> open_with(const SigningKey& recipient, ByteView blob, ByteView associated) {
    // The copy of the one-time key below needs these 32 bytes. Every failure in this method gives
    // the same Sealed error, whatever the cause.
    if (blob.size() < k_key_bytes) return sealed_error();
    // libsodium's secret conversion takes the 64-byte seed || public key form.
    SecretArray<64> ed_secret;
    std::copy(recipient.secret().view().begin(), recipient.secret().view().end(), ed_secret.mut().begin());
    std::copy(recipient.public_key().bytes().begin(), recipient.public_key().bytes().end(), ed_secret.mut().begin() + 32);
    SecretArray<k_key_bytes> recipient_x;
    if (crypto_sign_ed25519_sk_to_curve25519(recipient_x.data(), ed_secret.data()) != 0) return sealed_error();

    std::array<std::uint8_t, k_key_bytes> one_time_public{};
    std::copy(blob.begin(), blob.begin() + k_key_bytes, one_time_public.begin());
    SecretArray<k_key_bytes> shared;
    if (crypto_scalarmult(shared.data(), recipient_x.data(), one_time_public.data()) != 0) return sealed_error();

    const SecretArray<32> derived = TRY(derive(shared.view(), one_time_public, recipient.public_key()));
    // What follows the key must hold at least a nonce and a tag, 28 bytes: a blob of 50 leaves 18
    // and is refused.
    if (blob.size() < k_seal_overhead) return sealed_error();
    const CapabilityKey key(derived.view());
    // The associated bytes must be the ones given to seal_to.
    auto opened = key.open(blob.subspan(k_key_bytes), associated);
    if (!opened) return sealed_error();
    return std::move(*opened);
}

}  // namespace tarnwick::hail::delegation
