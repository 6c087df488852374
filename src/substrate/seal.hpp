#pragma once
// Sealing bytes to the holder of an Ed25519 key, with no exchange first and
// without revealing the sealer: a one-time X25519 key agrees a secret with
// the recipient's key in its X25519 form, and a capability key derived from
// it seals. Blob: one-time public key (32) || nonce (12) || ciphertext || tag (16).

#include <expected>
#include <span>
#include <string_view>

#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tarnwick::hail::delegation {

inline constexpr std::string_view k_seal_info = "hail/seal-to/v1";
// One-time public key, nonce and tag.
inline constexpr std::size_t k_seal_overhead = 60;

std::expected<Bytes, DelegationError> seal_to(std::string_view recipient_address, ByteView plaintext,
                                              ByteView associated);
std::expected<Bytes, DelegationError> open_with(const SigningKey& recipient, ByteView blob, ByteView associated);

// HKDF-SHA512: salt = one-time X25519 public key || recipient's Ed25519 public
// key, input = the shared secret, info = k_seal_info. Fails only when the
// library does.
std::expected<SecretArray<32>, DelegationError> derive(std::span<const std::uint8_t, 32> shared,
                                                       std::span<const std::uint8_t, 32> one_time_public,
                                                       const PublicKey& recipient);

}  // namespace tarnwick::hail::delegation
