#pragma once
// The mark of an identity: one emoji, a space and the last four characters
// of its address upper-cased ("🌰 YYYY"), so that a person can tell one key
// or DID from another at a glance and compare two screens. Computed on the
// spot, never stored.
//
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::mark {

// The emoji, by the low six bits of the key's bytes XORed together. Each is
// one code point, with no variation selector.
extern const std::array<std::string_view, 64> k_emoji;

// The mark of a 32-byte Ed25519 public key.
std::string of_key(std::span<const std::uint8_t, 32> key);
// The mark of "did:dht:<address>"; for any other text (a device DID
// included) only the tail of the whole text.
std::string of_did(std::string_view did);
// The last four characters (scalar values) of the text, or all of it when
// shorter, upper-cased by the full Unicode mapping (ß becomes SS).
std::string tail(std::string_view text);

}  // namespace tarnwick::mark
