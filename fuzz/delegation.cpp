// Delegations as peers send them: JSON text (object or array form) or its
// base64url wrapping. What is read writes back to text that reads to the
// same delegation, and verifying it never fails on a well-formed value.

#include "fuzz_util.hpp"
#include "substrate/delegation.hpp"

namespace tarnwick::fuzz::target_delegation {

namespace {
// A delegation travels in a request line's field or a row value.
constexpr std::size_t k_max_input = 65536;
// A fixed clock, inside the seeds' validity window.
constexpr std::uint64_t k_now = 1'800'000'000;

void check(const tarnwick::hail::SignedDelegation& sd) {
    using namespace tarnwick;
    const auto text = sd.to_json_text();
    const auto again = hail::SignedDelegation::from_json_text(text);
    fuzz::require(again.has_value(), "delegation: its own JSON text is refused");
    fuzz::require(*again == sd, "delegation: JSON text reads back to another delegation");
    const auto wrapped = hail::SignedDelegation::from_base64url(sd.to_base64url());
    fuzz::require(wrapped.has_value() && *wrapped == sd, "delegation: base64url form reads back to another delegation");
    const auto verdict = sd.verify(sd.delegation.steward, k_now);
    if (verdict) {
        fuzz::require(sd.delegation.issued <= k_now && k_now <= sd.delegation.expires,
                      "delegation: verified outside its window");
    }
    (void)hail::person::vouches(sd, sd.delegation.frame, k_now);
}
}  // namespace

TARNWICK_FUZZ_TARGET(delegation) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    if (const auto sd = hail::SignedDelegation::from_json_text(text)) check(*sd);
    if (const auto sd = hail::SignedDelegation::from_base64url(text)) check(*sd);
    return 0;
}

}  // namespace tarnwick::fuzz::target_delegation
