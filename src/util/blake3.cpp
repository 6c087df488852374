#include "util/blake3.hpp"

#include <blake3.h>

#include "util/encoding.hpp"

namespace tarnwick {

struct Blake3::State {
    blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3::~Blake3() = default;

void Blake3::update(ByteView bytes) { blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size()); }

Blake3Digest Blake3::finish() const {
    Blake3Digest out{};
    blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
    return out;
}

Blake3Digest blake3(ByteView bytes) {
    Blake3 h;
    h.update(bytes);
    return h.finish();
}

Blake3Digest blake3_keyed(std::span<const std::uint8_t, 32> key, ByteView bytes) {
    blake3_hasher hasher;
    blake3_hasher_init_keyed(&hasher, key.data());
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    Blake3Digest out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return out;
}

std::string blake3_hex(ByteView bytes) { return hex_encode(blake3(bytes)); }

}  // namespace tarnwick
