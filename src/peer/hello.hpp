#pragma once
// Signing in at another device's door: what a sign-in gives back and who
// signs. Plain values; `hello_with` blocks its caller. The verbs that sign
// in come with the door verb requests; until then signing in over an
// envelope way is a seam.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer/errors.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::peer {

// The door's answer to a sign-in.
struct Hello {
    std::string token;                      // the session token
    std::optional<std::string> delegation;  // a renewed delegation
    std::optional<std::uint64_t> card_at;   // when the card the door holds for us was made
    std::optional<std::string> about;       // the door's own text about itself
};

// This device's signing identity.
struct Signer {
    std::string did;                        // "did:dht:<user address>#<device address>"
    std::optional<std::string> delegation;  // unpadded base64url of the signed delegation
    hail::SigningKey key;
};

// Signs in at an envelope way with the first of the keys that the door
// takes; gives the sign-in and the position of that key. Blocking.
PeerResult<std::pair<Hello, std::size_t>> hello_with(const std::string& way, const std::string& address,
                                                     const Signer& signer, const std::vector<hail::CapabilityKey>& keys);

}  // namespace tarnwick::peer
