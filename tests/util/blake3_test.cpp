#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwick::blake3_test
