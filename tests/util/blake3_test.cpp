#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "util/blake3.hpp"
#include "util/encoding.hpp"

namespace tarnwick::blake3_test {
namespace {

// Published BLAKE3 test vectors: the input of length n is the bytes i % 251.
Bytes vector_input(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
    return out;
}

TEST(Blake3, PublishedVectors) {
    struct Case {
        std::size_t length;
        const char* digest;
    };
    const Case cases[] = {
        {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
        {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    };
    for (const auto& c : cases) EXPECT_EQ(blake3_hex(vector_input(c.length)), c.digest) << c.length;
}

TEST(Blake3, Abc) {
    EXPECT_EQ(blake3_hex(as_bytes("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, IncrementalEqualsOneShotAcrossChunkBoundaries) {
    const auto input = vector_input(300000);  // many 1 KiB chunks: the SIMD paths run
    const auto whole = blake3(input);
    for (std::size_t piece : {1u, 63u, 1024u, 4097u, 65536u}) {
        Blake3 h;
        for (std::size_t off = 0; off < input.size(); off += piece)
            h.update(ByteView(input).subspan(off, std::min(piece, input.size() - off)));
        EXPECT_EQ(h.finish(), whole) << piece;
    }
}

// The tree hashed in subtrees, some on threads of their own, gives the
// digest of one hasher at every shape of tree: a lone chunk, a short last
// chunk, whole subtrees and ragged right edges, spread or not.
TEST(Blake3, SpreadOverThreadsEqualsOneHasher) {
    struct Case {
        std::size_t length;
        unsigned threads;
    };
    const Case cases[] = {
        {0, 4},           {1, 4},          {1023, 1},         {1024, 2},           {1025, 2},
        {2048, 1},        {3 * 1024 + 7, 2}, {262143, 1},     {262144, 1},         {262145, 8},
        {786432 + 1000, 3}, {(8u << 20) + 1, 2}, {(13u << 20) + 333, 3}, {16u << 20, 8},
    };
    const auto all = vector_input((16u << 20) + 1);
    for (const auto& c : cases) {
        const ByteView input = ByteView(all).first(c.length);
        std::atomic<std::uint64_t> read{0};
        const auto got = blake3_spread(
            c.length,
            [&](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
                if (offset + n > input.size()) return false;
                std::memcpy(out, input.data() + offset, n);
                read += n;
                return true;
            },
            c.threads);
        ASSERT_TRUE(got) << c.length;
        EXPECT_EQ(*got, blake3(input)) << c.length << " on " << c.threads;
        EXPECT_EQ(read.load(), c.length) << "each byte read once";
    }
}

TEST(Blake3, SpreadSaysWhenAReadFails) {
    for (const std::size_t length : {std::size_t{10}, std::size_t{9u << 20}}) {
        const auto got = blake3_spread(
            length, [&](std::uint64_t offset, std::uint8_t*, std::size_t n) { return offset + n <= length / 2; }, 4);
        EXPECT_FALSE(got) << length;
    }
}

}  // namespace
}  // namespace tarnwick::blake3_test
