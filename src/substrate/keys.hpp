#pragma once
// Ed25519 keys. Verification is ordinary RFC 8032 verification (OpenSSL's),
// not a stricter variant, so every signature peers accept is accepted here.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tarnwick::hail {

using Signature = std::array<std::uint8_t, 64>;

// A 32-byte compressed Ed25519 public key that decodes to a curve point.
class PublicKey {
public:
    // Refuses 32 bytes that do not decompress to a point of the curve.
    static std::optional<PublicKey> from_bytes(ByteView bytes);

    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
    // The 52-character z-base-32 address of this key.
    std::string address() const;
    bool verify(ByteView message, ByteView signature) const;

    auto operator<=>(const PublicKey&) const = default;

private:
    std::array<std::uint8_t, 32> bytes_{};
};

// An Ed25519 signing key; its 32-byte secret is the RFC 8032 private seed.
class SigningKey {
public:
    explicit SigningKey(std::span<const std::uint8_t, 32> secret);
    static SigningKey generate();

    const PublicKey& public_key() const { return public_; }
    std::string address() const { return public_.address(); }
    Signature sign(ByteView message) const;
    // The secret, for the vault only.
    const SecretArray<32>& secret() const { return secret_; }

private:
    SecretArray<32> secret_;
    PublicKey public_;
};

}  // namespace tarnwick::hail
