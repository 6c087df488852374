#pragma once
// Signing in at another device's door: what a sign-in gives back, who signs,
// and the HELLO request over any way. A sign-in proves the signer's key
// over the door's audience (the space's address and the door's name, which
// the way names) and a fresh nonce; the door answers a session token that
// every other verb carries as its `s:` word.
//
// Blocking: one request each (10 s on an envelope way), from the blocking
// pool or a short-lived thread, never a thread of the peer runtime. No
// state, no locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    std::optional<std::string> door;        // the door's own text about itself
};

// This device's signing identity.
struct Signer {
    std::string did;                        // "did:dht:<user address>#<device address>"
    std::optional<std::string> delegation;  // unpadded base64url of the signed delegation
    hail::SigningKey key;
};

// The door's name a way gives for the sign-in's audience: for a wt:// way
// the text after its last "#" (past the first five characters); for any
// other way its host, when it is not empty and the way holds "://".
std::optional<std::string> door_name_in(std::string_view way);

// "HELLO <did> <nonce> <proof>[ <delegation>]": 200 gives the sign-in (a
// body that is not JSON is an error); any other status `Refused` with the
// answer as text. "<way> names no door" when the way names none.
PeerResult<Hello> hello(const std::string& way, const std::string& address, const hail::CapabilityKey& key,
                        const Signer& signer);

// `hello` with each key in turn: the first sign-in with the position of its
// key; the first key's error when every key fails; "no key to hail
// <address> with" without keys.
PeerResult<std::pair<Hello, std::size_t>> hello_with(const std::string& way, const std::string& address,
                                                     const Signer& signer, const std::vector<hail::CapabilityKey>& keys);

// `hello`, giving the token alone.
PeerResult<std::string> sign_in(const std::string& way, const std::string& address, const hail::CapabilityKey& key,
                                const Signer& signer);

}  // namespace tarnwick::peer
