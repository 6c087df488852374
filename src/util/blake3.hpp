#pragma once
// BLAKE3 digests: file identity in sync and content addresses.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/bytes.hpp"

namespace tarnwick {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3 {
public:
    Blake3();
    ~Blake3();
    Blake3(const Blake3&) = delete;
    Blake3& operator=(const Blake3&) = delete;

    void update(ByteView bytes);
    Blake3Digest finish() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

Blake3Digest blake3(ByteView bytes);
// The keyed mode: a digest only the holder of the 32-byte key can make.
Blake3Digest blake3_keyed(std::span<const std::uint8_t, 32> key, ByteView bytes);
// The digest of `size` bytes that `read` gives (`n` bytes at `offset` into
// `out`, false when it cannot), equal to the one a single hasher makes of
// them: the tree's subtrees are hashed on up to `threads` threads at once,
// each reading its own span. Nullopt when a read fails.
using Blake3Read = std::function<bool(std::uint64_t offset, std::uint8_t* out, std::size_t n)>;
std::optional<Blake3Digest> blake3_spread(std::uint64_t size, const Blake3Read& read, unsigned threads);
// The 64-character lower-case hexadecimal digest.
std::string blake3_hex(ByteView bytes);

}  // namespace tarnwick
