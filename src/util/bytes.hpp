#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline Bytes to_bytes(std::string_view text) {
    // From pointers of the element type, so that the copy is one memmove:
    // a request's body of several MiB goes through here.
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    return Bytes(data, data + text.size());
}

}  // namespace tarnwick
