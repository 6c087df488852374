/*
 * Makes and checks the signatures with which a person, a device or another key holder proves
 * itself. A session proof signs an audience and a nonce, and verify_proof first settles which key
 * must have signed, then rebuilds the same message. The delegation functions do the same for a
 * context and a body with a key the caller already has.
 */
#include "substrate/proof.hpp"

#include <algorithm>
#include <chrono>

#include "util/encoding.hpp"
#include "util/random.hpp"
#include "util/secret.hpp"

namespace tarnwick::hail {
namespace {

// 12 bytes become exactly 16 base64url characters.
constexpr std::size_t k_nonce_random_bytes = 12;

Bytes concat(ByteView a, ByteView b) {
    Bytes out(a.size() + b.size());
    if (!a.empty()) std::copy(a.begin(), a.end(), out.begin());
    if (!b.empty()) std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
    return out;
}

// Text that does not decode, or decodes to something other than 64 bytes, counts as a failed
// signature rather than a separate error.
bool verify_text_signature(const PublicKey& key, ByteView message, std::string_view signature) {
    const auto bytes = base64url_decode(signature);
    return bytes && bytes->size() == 64 && key.verify(message, *bytes);
}

}  // namespace

namespace person {

// The two length bytes, high byte first, fix where the audience ends. Without them "ab" with "c"
// and "a" with "bc" would sign the same bytes; with them the lengths 2 and 1 tell them apart.
Bytes session_message(std::string_view audience, std::string_view nonce) {
    std::string out(k_session_context);
    // Only the low 16 bits of an overlong audience's length are written.
    const auto length = static_cast<std::uint16_t>(audience.size() & 0xffff);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
    out += audience;
    out += nonce;
    return to_bytes(out);
}

std::string door_audience(std::string_view space_address, std::string_view door_name) {
    std::string out(space_address);
    out += '@';
    out += door_name;
    return out;
}

std::string nonce() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before the epoch gives 0, as a negative count would wrap to a huge number.
    const std::uint64_t millis = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    SecretArray<k_nonce_random_bytes> random;
    random_fill(random.mut());
    return std::to_string(millis) + "-" + base64url_encode(random.view());
}

std::string prove(const SigningKey& key, std::string_view audience, std::string_view nonce) {
    return base64url_encode(key.sign(session_message(audience, nonce)));
}

std::expected<Verified, ProofError> verify_proof(std::string_view did, std::string_view audience,
                                                 std::string_view nonce, std::string_view proof,
                                                 const std::optional<SignedDelegation>& delegation, std::uint64_t now) {
    Verified verified = TRY(who_signs(did, delegation, now));
    // A vouched device proves itself with its own key, not the person's.
    const auto key = detail::key_of_address(verified.device ? *verified.device : verified.user);
    if (!key) return std::unexpected(ProofError{ProofError::BadDid});
    if (!verify_text_signature(*key, session_message(audience, nonce), proof))
        return std::unexpected(ProofError{ProofError::BadSignature});
    return verified;
}

// Accepts a proof under a delegation that has already run out, by judging it at its own expiry
// time instead of now. The expiry must lie strictly before bound: one of 100 is judged as of 100
// when bound is 101, and is Unvouched when bound is 100.
std::expected<Verified, ProofError> verify_lapsed_proof(std::string_view did, std::string_view audience,
                                                        std::string_view nonce, std::string_view proof,
                                                        const SignedDelegation& delegation, std::uint64_t bound) {
    if (!(delegation.delegation.expires < bound)) return std::unexpected(ProofError{ProofError::Unvouched});
    return verify_proof(did, audience, nonce, proof, delegation, delegation.delegation.expires);
}

}  // namespace person

namespace delegation {

std::string prove(const SigningKey& key, ByteView context, ByteView body) {
    return base64url_encode(key.sign(concat(context, body)));
}

// Joins context and body exactly as prove does, so both callers must pass the same context.
bool check_proof(const PublicKey& key, ByteView context, ByteView body, std::string_view signature) {
    return verify_text_signature(key, concat(context, body), signature);
}

}  // namespace delegation
}  // namespace tarnwick::hail
