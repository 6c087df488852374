#pragma once
// Signing a visitor in: the proof that an identity's key signed a fresh
// nonce for exactly this door, the nonce spent once, the keeper's devices
// checked, the link rules, and a session opened in the space's access state.
// Runs on the request's task; takes the access state's locks only for its
// map work and the row store's lock only to read one row, never across a
// call into the daemon.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "door/gate.hpp"
#include "util/json.hpp"

namespace tarnwick::door {

inline constexpr std::string_view k_no_longer_keepers = "this device is no longer one of the keeper's";
inline constexpr std::string_view k_link_rotated = "this link was rotated";

// The sign-in result ({token, did, device, delegation} or, for a device
// whose delegation lapsed, {token, did, device, lapsed}), or the refusal.
std::variant<json, Reply> sign_in(const LiveSpace& live, const Ctx& ctx, std::string_view did, std::string_view nonce,
                                  std::string_view proof, std::optional<std::string_view> delegation);

// The name and door a proof for this request must be made for.
std::string sign_in_audience(const LiveSpace& live, const Ctx& ctx);

}  // namespace tarnwick::door
