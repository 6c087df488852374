#pragma once
// Sealing door requests as a sender does, and opening what comes back:
// one sealed reply, or one frame of a sealed stream (a 4-byte big-endian
// length, then a sealed line). For tests that play the envelope's client.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/capability.hpp"
#include "util/bytes.hpp"

namespace tarnwick::testing {

// A key of 32 bytes that all hold `fill`.
inline hail::CapabilityKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return hail::CapabilityKey(bytes);
}

inline std::string seal(const hail::CapabilityKey& key, std::string_view plaintext, std::string_view address) {
    auto sealed = key.seal(as_bytes(plaintext), as_bytes(address));
    return sealed ? std::string(as_text(*sealed)) : std::string();
}

inline std::optional<std::string> unseal(const hail::CapabilityKey& key, std::string_view sealed,
                                         std::string_view address) {
    auto opened = key.open(as_bytes(sealed), as_bytes(address));
    if (!opened) return std::nullopt;
    return std::string(as_text(*opened));
}

// The length a frame announces, when it has the four bytes for it.
inline std::optional<std::size_t> frame_length(std::string_view bytes) {
    if (bytes.size() < 4) return std::nullopt;
    std::size_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) n = n << 8 | static_cast<std::size_t>(static_cast<unsigned char>(bytes[i]));
    return n;
}

// The line of one whole frame; none when the length disagrees or the item
// does not open.
inline std::optional<std::string> frame_line(const hail::CapabilityKey& key, std::string_view frame,
                                             std::string_view address) {
    const auto n = frame_length(frame);
    if (!n || *n + 4 != frame.size()) return std::nullopt;
    return unseal(key, frame.substr(4), address);
}

}  // namespace tarnwick::testing
