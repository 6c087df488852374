#pragma once
// Ed25519 keys. Verification is ordinary RFC 8032 verification (OpenSSL's),
// not a stricter variant, so every signature peers accept is accepted here.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "util/bytes.hpp"
#include "util/secret.hpp"

struct evp_pkey_st;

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
    // The X25519 public key of the same key pair (the birational map).
    std::optional<std::array<std::uint8_t, 32>> to_x25519() const;

    bool operator==(const PublicKey& other) const { return bytes_ == other.bytes_; }
    // Byte order, so keys can order maps (spelled out: not every standard
    // library in use compares arrays with <=>).
    std::strong_ordering operator<=>(const PublicKey& other) const {
        return std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) <=> 0;
    }

private:
    friend class SigningKey;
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
    // The X25519 secret of the same key pair (clamped hash of the seed).
    SecretArray<32> to_x25519() const;

private:
    SecretArray<32> secret_;
    PublicKey public_;
    // The library's form of the key, made once: importing derives the public
    // half, which would otherwise double the cost of every signature.
    std::shared_ptr<evp_pkey_st> pkey_;
};

}  // namespace tarnwick::hail
