#pragma once
// Sign-in proofs: a signature over a session message that binds a context,
// the audience (the door signed into) and a nonce of the signer's making;
// and the plain two-part signature (context followed by body) used by cards.
// Freshness and single use of a nonce are the caller's to judge.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"
#include "util/bytes.hpp"

namespace tarnwick::hail {

namespace person {

inline constexpr std::string_view k_session_context = "hail/session/v1";

Bytes session_message(std::string_view audience, std::string_view nonce);
std::string door_audience(std::string_view space_address, std::string_view door_name);
// "<milliseconds since the epoch>-<16 characters of base64url randomness>".
std::string nonce();
std::string prove(const SigningKey& key, std::string_view audience, std::string_view nonce);

std::expected<Verified, ProofError> verify_proof(std::string_view did, std::string_view audience,
                                                 std::string_view nonce, std::string_view proof,
                                                 const std::optional<SignedDelegation>& delegation, std::uint64_t now);
// Recognises a device of the person whose delegation ran out before `bound`,
// judging the delegation at its last valid second.
std::expected<Verified, ProofError> verify_lapsed_proof(std::string_view did, std::string_view audience,
                                                        std::string_view nonce, std::string_view proof,
                                                        const SignedDelegation& delegation, std::uint64_t bound);

}  // namespace person

namespace delegation {

std::string prove(const SigningKey& key, ByteView context, ByteView body);
bool check_proof(const PublicKey& key, ByteView context, ByteView body, std::string_view signature);

}  // namespace delegation
}  // namespace tarnwick::hail
