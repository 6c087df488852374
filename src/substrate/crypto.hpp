#pragma once
// The symmetric primitives records rest on, over OpenSSL: SHA-2 digests,
// HKDF, HMAC-SHA256, scrypt and AES-256-GCM. The substrate's own, also
// used by the vault and its seal so that OpenSSL is called one way.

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
// The same with SHA-256; an empty salt is the RFC's string of zeros.
bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message);

// scrypt with cost N = 2^log_n. The memory ceiling is sized from the cost,
// so large costs are refused only by the machine, not by a default limit.
// False when the library fails (out of memory among its reasons).
bool scrypt(ByteView passphrase, ByteView salt, unsigned log_n, unsigned r, unsigned p, std::span<std::uint8_t> out);

// AES-256-GCM with a 12-byte nonce; out receives ciphertext then the 16-byte tag.
bool aes256gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    ByteView plaintext, ByteView aad, std::span<std::uint8_t> out);
// in is ciphertext then tag; out receives the plaintext (in.size() - 16 bytes).
// False when the tag does not hold; out is then wiped.
bool aes256gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    ByteView in, ByteView aad, std::span<std::uint8_t> out);

}  // namespace tarnwick::hail::crypto
