#pragma once
// Live links: the ephemeral X25519 key pair of one handshake, the key both
// sides agree on, and the short live code a visitor types.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/capability.hpp"
#include "util/secret.hpp"

namespace tarnwick::hail {

struct LiveKey {
    SecretArray<32> secret;                   // X25519 secret
    std::array<std::uint8_t, 32> public_key{};  // sent to the other side

    static LiveKey generate();
    // The host passes the visitor's public key as other, the visitor the
    // host's; both pass (host, visitor) in that order.
    static CapabilityKey shared(const LiveKey& own, std::span<const std::uint8_t, 32> other,
                                std::span<const std::uint8_t, 32> host, std::span<const std::uint8_t, 32> visitor);
};

namespace live {
// The label that salts the shared key's derivation; also the associated
// data of the boxes sealed under that key.
inline constexpr std::string_view k_label = "qorn/fume/k3";
// Trimmed, upper-cased, with I and L read as 1 and O as 0.
std::string fold(std::string_view text);
// The reflector's number (1 to 99) and the folded handle, or none.
std::optional<std::string> live_code(std::string_view token, std::string_view handle);
}  // namespace live

}  // namespace tarnwick::hail
