#pragma once
// The symmetric primitives records rest on, over OpenSSL: SHA-2 digests,
// HKDF-SHA512 and AES-256-GCM. Internal to the substrate.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "util/bytes.hpp"

namespace tarnwick::hail::crypto {

std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 64> sha512(ByteView data);

// RFC 5869 with SHA-512: extract with salt over ikm, expand with info into out.
// Returns false only when the library fails.
bool hkdf_sha512(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

// AES-256-GCM with a 12-byte nonce; out receives ciphertext then the 16-byte tag.
bool aes256gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    ByteView plaintext, ByteView aad, std::span<std::uint8_t> out);
// in is ciphertext then tag; out receives the plaintext (in.size() - 16 bytes).
// False when the tag does not hold; out is then wiped.
bool aes256gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    ByteView in, ByteView aad, std::span<std::uint8_t> out);

}  // namespace tarnwick::hail::crypto
