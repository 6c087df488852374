// A sign-in as a door receives it: an identity, the audience, the nonce, the
// proof and an optional delegation, here one per line. The identity's split
// must give back its own text, and an accepted proof must name a signer
// that the identity itself names.

#include <array>

#include "fuzz_util.hpp"
#include "substrate/proof.hpp"

namespace tarnwick::fuzz::target_sign_in_proof {

namespace {
// The fields come in one request line with its body, and the largest field,
// the delegation, is bounded like a row value.
constexpr std::size_t k_max_input = 65536 + 4096;
constexpr std::uint64_t k_now = 1'800'000'000;

std::array<std::string_view, 5> fields_of(std::string_view text) {
    std::array<std::string_view, 5> fields{};
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
        const auto newline = text.find('\n');
        if (newline == std::string_view::npos) {
            fields[i] = text;
            return fields;
        }
        fields[i] = text.substr(0, newline);
        text.remove_prefix(newline + 1);
    }
    fields.back() = text;
    return fields;
}
}  // namespace

TARNWICK_FUZZ_TARGET(sign_in_proof) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto [did, audience, nonce, proof, delegation_text] = fields_of(fuzz::text_of(data, size));

    const auto split = hail::person::split_did(did);
    if (split) {
        fuzz::require(split->user.size() == 52, "did: user part is not an address");
        if (!split->device) {
            fuzz::require(did == std::string(hail::k_did_prefix) + split->user, "did: split drops text");
        } else if (split->device->kind == hail::DevicePart::Key) {
            fuzz::require(hail::person::device_did(split->user, split->device->key) == did, "did: split drops text");
        } else {
            fuzz::require(split->device->index >= 1, "did: device index 0 accepted");
        }
    }

    std::optional<hail::SignedDelegation> delegation;
    if (!delegation_text.empty()) {
        auto read = hail::SignedDelegation::from_json_text(delegation_text);
        if (!read) return 0;
        delegation = std::move(*read);
    }
    const auto verified = hail::person::verify_proof(did, audience, nonce, proof, delegation, k_now);
    if (verified) {
        fuzz::require(split.has_value() && verified->user == split->user, "proof: accepted for another user");
        if (verified->device) {
            fuzz::require(delegation.has_value(), "proof: device accepted without a delegation");
            fuzz::require(*verified->device == delegation->delegation.steward, "proof: device is not the steward");
        } else {
            fuzz::require(!split->device, "proof: device identity accepted as the user");
        }
    }
    if (delegation) (void)hail::person::verify_lapsed_proof(did, audience, nonce, proof, *delegation, k_now);
    return 0;
}

}  // namespace tarnwick::fuzz::target_sign_in_proof
