#pragma once
// The key material under records: the person's identity seed, from which
// every signing key of the person is derived, and 32-byte capability keys
// that seal values and travel in link fragments.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "substrate/keys.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace tarnwick::hail {

struct CapabilityError {
    enum Kind { BadFragment, Truncated, OpenFailed, SealFailed };
    Kind kind = BadFragment;

    std::string message() const;
    // The kind's name, for debugging.
    const char* name() const;
    operator Error() const { return Error{ErrorKind::invalid, message()}; }
    bool operator==(const CapabilityError&) const = default;
};

template <class T>
using CapabilityResult = std::expected<T, CapabilityError>;

class Seed {
public:
    explicit Seed(std::span<const std::uint8_t, 32> bytes) : bytes_(bytes) {}
    static Seed generate();

    SigningKey derive_key(std::string_view label) const;
    SigningKey user_key() const;
    SigningKey frame_key(std::uint64_t index) const;

    // The raw bytes, for the vault and the recovery seal only.
    const SecretArray<32>& bytes() const { return bytes_; }

private:
    SecretArray<32> bytes_;
};

class CapabilityKey {
public:
    explicit CapabilityKey(std::span<const std::uint8_t, 32> bytes) : bytes_(bytes) {}
    static CapabilityKey generate();

    // nonce (12) || ciphertext || tag (16).
    CapabilityResult<Bytes> seal(ByteView plaintext, ByteView associated) const;
    CapabilityResult<Bytes> open(ByteView sealed, ByteView associated) const;

    CapabilityKey derived(std::string_view label) const;
    static CapabilityKey published(std::string_view address);

    std::string to_fragment() const;
    static CapabilityResult<CapabilityKey> from_fragment(std::string_view text);
    static std::string pair_fragment(const CapabilityKey& record_key, const CapabilityKey& door_key);
    // (record key, door key).
    static CapabilityResult<std::pair<CapabilityKey, CapabilityKey>> pair_from_fragment(std::string_view text);

    const SecretArray<32>& bytes() const { return bytes_; }
    bool operator==(const CapabilityKey& other) const { return bytes_.equals(other.bytes_); }

private:
    SecretArray<32> bytes_;
};

}  // namespace tarnwick::hail
