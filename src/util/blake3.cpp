#include "util/blake3.hpp"

#include <blake3.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

// The tree's compression steps, which the public hasher keeps to itself:
// hashing subtrees apart and joining them needs them.
extern "C" {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <blake3_impl.h>
#pragma GCC diagnostic pop
}

#include "util/encoding.hpp"

namespace tarnwick {

namespace {

constexpr std::uint64_t k_chunk = BLAKE3_CHUNK_LEN;
constexpr std::size_t k_block = BLAKE3_BLOCK_LEN;
// Read and hashed in one go: a whole subtree of 256 chunks.
constexpr std::uint64_t k_leaf = 256 * k_chunk;
// A subtree smaller than this is not worth a thread of its own.
constexpr std::uint64_t k_split_least = 4u << 20;

using ChainingValue = std::array<std::uint8_t, BLAKE3_OUT_LEN>;

ChainingValue bytes_of(const std::uint32_t words[8]) {
    ChainingValue out{};
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    return out;
}

// A parent node from its two children; with `ROOT` among the flags its
// value is the digest itself.
ChainingValue parent(const ChainingValue& left, const ChainingValue& right, std::uint8_t flags) {
    std::uint8_t block[k_block];
    std::memcpy(block, left.data(), left.size());
    std::memcpy(block + left.size(), right.data(), right.size());
    std::uint32_t cv[8];
    std::memcpy(cv, IV, sizeof cv);
    blake3_compress_in_place(cv, block, k_block, 0, static_cast<std::uint8_t>(PARENT | flags));
    return bytes_of(cv);
}

class Spread {
public:
    explicit Spread(const Blake3Read& read) : read_(read) {}

    bool failed() const { return failed_.load(); }

    // The node over `len` bytes at `offset`: a whole subtree of a power of
    // two chunks, or what is left of the input at its end. The root is
    // never a lone chunk here, so it always joins two children.
    ChainingValue node(std::uint64_t offset, std::uint64_t len, unsigned threads, std::vector<std::uint8_t>& buffer,
                       bool root) {
        if (!root && len <= k_chunk) return chunk(offset, len, buffer);
        const std::uint64_t chunks = len / k_chunk;
        if (!root && len <= k_leaf && len % k_chunk == 0 && std::has_single_bit(chunks))
            return leaf(offset, chunks, buffer);
        // The left child is the largest whole subtree that leaves the right
        // one at least a byte.
        const std::uint64_t left = std::bit_floor((len - 1) / k_chunk) * k_chunk;
        ChainingValue l{};
        const unsigned given = threads / 2;
        std::thread other;
        struct Joined {
            std::thread& thread;
            ~Joined() {
                if (thread.joinable()) thread.join();
            }
        } joined{other};  // however this ends
        if (threads > 1 && left >= k_split_least) {
            try {
                other = std::thread([&, offset, left, given] {
                    try {
                        std::vector<std::uint8_t> own;
                        l = node(offset, left, given, own, false);
                    } catch (...) {
                        failed_.store(true);
                    }
                });
            } catch (const std::system_error&) {
                // No thread to be had: the children one after the other.
            }
        }
        const bool spread = other.joinable();
        if (!spread) l = node(offset, left, 1, buffer, false);
        const ChainingValue r = node(offset + left, len - left, spread ? threads - given : 1, buffer, false);
        if (spread) other.join();
        return parent(l, r, root ? ROOT : 0);
    }

private:
    bool fill(std::uint64_t offset, std::uint64_t len, std::vector<std::uint8_t>& buffer) {
        buffer.resize(static_cast<std::size_t>(len));
        if (failed_.load() || !read_(offset, buffer.data(), buffer.size())) {
            failed_.store(true);
            return false;
        }
        return true;
    }

    // One chunk, perhaps short: the last of the input.
    ChainingValue chunk(std::uint64_t offset, std::uint64_t len, std::vector<std::uint8_t>& buffer) {
        if (!fill(offset, len, buffer)) return {};
        std::uint32_t cv[8];
        std::memcpy(cv, IV, sizeof cv);
        const std::size_t blocks = (static_cast<std::size_t>(len) + k_block - 1) / k_block;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint8_t block[k_block] = {};
            const std::size_t n = std::min<std::size_t>(k_block, static_cast<std::size_t>(len) - b * k_block);
            std::memcpy(block, buffer.data() + b * k_block, n);
            const auto flags = static_cast<std::uint8_t>((b == 0 ? CHUNK_START : 0) | (b + 1 == blocks ? CHUNK_END : 0));
            blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(n), offset / k_chunk, flags);
        }
        return bytes_of(cv);
    }

    // A whole subtree read at once: its chunks hashed side by side, then
    // its levels of parents likewise.
    ChainingValue leaf(std::uint64_t offset, std::uint64_t chunks, std::vector<std::uint8_t>& buffer) {
        if (!fill(offset, chunks * k_chunk, buffer)) return {};
        const auto n0 = static_cast<std::size_t>(chunks);
        std::vector<const std::uint8_t*> inputs(n0);
        for (std::size_t i = 0; i < n0; ++i) inputs[i] = buffer.data() + i * k_chunk;
        std::vector<std::uint8_t> level(n0 * BLAKE3_OUT_LEN);
        std::vector<std::uint8_t> next(level.size());
        blake3_hash_many(inputs.data(), n0, k_chunk / k_block, IV, offset / k_chunk, true, 0, CHUNK_START, CHUNK_END,
                         level.data());
        for (std::size_t n = n0; n > 1; n /= 2) {
            for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = level.data() + i * 2 * BLAKE3_OUT_LEN;
            blake3_hash_many(inputs.data(), n / 2, 1, IV, 0, false, PARENT, 0, 0, next.data());
            level.swap(next);
        }
        ChainingValue out{};
        std::memcpy(out.data(), level.data(), out.size());
        return out;
    }

    const Blake3Read& read_;
    std::atomic<bool> failed_{false};
};

}  // namespace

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

std::optional<Blake3Digest> blake3_spread(std::uint64_t size, const Blake3Read& read, unsigned threads) {
    if (size <= k_chunk) {
        // A lone chunk is the root itself.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        if (!read(0, bytes.data(), bytes.size())) return std::nullopt;
        return blake3(ByteView(bytes.data(), bytes.size()));
    }
    Spread spread(read);
    std::vector<std::uint8_t> buffer;
    const ChainingValue root = spread.node(0, size, std::max(threads, 1u), buffer, true);
    if (spread.failed()) return std::nullopt;
    Blake3Digest out{};
    std::memcpy(out.data(), root.data(), out.size());
    return out;
}

std::string blake3_hex(ByteView bytes) { return hex_encode(blake3(bytes)); }

}  // namespace tarnwick
