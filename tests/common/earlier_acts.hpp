#pragma once
// Act rows ("me/left/", "me/paused/") as builds before the own-rows area
// wrote them, made from their recipe: the row key hashed as now, the value
// {"address","at"} sealed under the own-rows key with no associated data.
// People's homes still hold such rows.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/own_rows.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::testing {

// Any plaintext sealed as those builds sealed an act.
inline std::string earlier_sealed(const hail::CapabilityKey& key, std::string_view plain) {
    return base64url_encode(key.seal(as_bytes(plain), ByteView()).value());
}

inline me::ActRow earlier_act(const hail::CapabilityKey& key, std::string_view prefix, std::string_view address,
                              std::uint64_t at) {
    json act = json::object();
    act["address"] = std::string(address);
    act["at"] = at;
    return {me::sealed_row(prefix, key, address), earlier_sealed(key, to_compact(act))};
}

}  // namespace tarnwick::testing
