#include <gtest/gtest.h>

#include <array>
#include <string>

#include "substrate/text.hpp"
#include "util/random.hpp"

namespace tarnwick::hail::text_test {
namespace {

TEST(Z32, EncodesKnownTexts) {
    EXPECT_EQ(z32::encode(as_bytes("abc")), "cftgg");
    EXPECT_EQ(z32::encode({}), "");
    EXPECT_EQ(z32::decode("cftgg"), to_bytes("abc"));
    EXPECT_EQ(z32::decode(""), Bytes{});
}

TEST(Z32, RefusesTextsThatAreNotTheOneEncoding) {
    struct Case {
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"cftgg", to_bytes("abc")},
        {"CFTGG", std::nullopt},       // upper case
        {"cftg0", std::nullopt},       // 0, 2, l and v are not in the alphabet
        {"cftg2", std::nullopt},
        {"cftgl", std::nullopt},
        {"cftgv", std::nullopt},
        {"cft-g", std::nullopt},
        {"cft\xc3\xa9", std::nullopt},
        {"y", std::nullopt},           // five bits, no byte
        {"yyy", std::nullopt},         // 15 bits: one byte and seven bits left over
        {"yy", Bytes{0x00}},
        {"yr", Bytes{0x01}},           // r = 00100: byte 00000001, fill 00
        {"yo", Bytes{0x04}},           // o = 10000: byte 00000100, fill 00
        {"yb", std::nullopt},          // b = 00001: fill 01
        {"yn", std::nullopt},          // n = 00010: fill 10
    };
    for (const auto& c : cases) EXPECT_EQ(z32::decode(c.text), c.bytes) << c.text;
}

TEST(Z32, RoundTripsEveryLength) {
    for (std::size_t n = 0; n < 40; ++n) {
        Bytes b(n);
        if (n > 0) random_fill(b);  // an empty vector's null data may not reach the generator
        const std::string text = z32::encode(b);
        EXPECT_EQ(text.size(), (8 * n + 4) / 5);
        EXPECT_EQ(z32::decode(text), b);
    }
}

TEST(Hex, DecodesMixedCaseAndRefusesMalformed) {
    EXPECT_EQ(hex_decode("ABcd"), (Bytes{0xab, 0xcd}));
    EXPECT_EQ(hex_decode(""), Bytes{});
    EXPECT_EQ(hex_decode("abc"), std::nullopt);
    EXPECT_EQ(hex_decode("0g"), std::nullopt);
    EXPECT_EQ(hex_encode(Bytes{0x00, 0xff, 0x1a}), "00ff1a");
}

TEST(Hex, RandomTokensAreFreshLowerHex) {
    const std::string a = random_hex(16);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, random_hex(16));
    EXPECT_EQ(random_hex(0), "");
    EXPECT_EQ(random_hex(32).size(), 64u);
}

std::array<std::uint8_t, 32> counting() {
    std::array<std::uint8_t, 32> b{};
    for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// Worked out by hand from the layout: bytes 0..31 in Crockford symbols, the
// two check symbols from SHA-512, groups of four with " | " every third.
constexpr const char* k_counting_code = "000G 40R4 0M30 | E209 185G R38E | 1W81 24GK 2GAH | C5RR 34D1 P70X | 3RFG 7P";

TEST(Handwritten, WritesTheKnownCode) {
    const std::string code = base32::handwritten(counting());
    EXPECT_EQ(code, k_counting_code);
    EXPECT_EQ(code.size(), 75u);
}

TEST(Handwritten, ReadsBackWhateverTheSpacing) {
    const auto bytes = counting();
    const char* readable[] = {
        k_counting_code,
        "000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X3RFG7P",
        "000g 40r4 0m30 | e209 185g r38e | 1w81 24gk 2gah | c5rr 34d1 p70x | 3rfg 7p",
        "OOOG-4OR4.OM3O\n\tE2O9 185G R38E|1W81 24GK 2GAH\r\nC5RR 34D1 P70X 3RFG 7P",  // O for 0
        "000G 40R4 0M30 E209 L85G R38E IW8I 24GK 2GAH C5RR 34DI P70X 3RFG 7P",      // I, L for 1
    };
    for (const char* text : readable) {
        const auto read = base32::from_handwritten(text);
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(*read, bytes) << text;
    }
}

TEST(Handwritten, RefusesDamagedCodes) {
    const char* refused[] = {
        "000G 40R4 0M30 | E209 185G R38E | 1W81 24GK 2GAH | C5RR 34D1 P70X | 3RFG 7",     // 53 symbols
        "000G 40R4 0M30 | E209 185G R38E | 1W81 24GK 2GAH | C5RR 34D1 P70X | 3RFG 7PP",   // 55 symbols
        "000G 40R4 0M30 | E209 185G R38E | 1W81 24GK 2GAH | C5RR 34D1 P70X | 3RFG 7Q",    // check 2
        "000G 40R4 0M30 | E209 185G R38E | 1W81 24GK 2GAH | C5RR 34D1 P70X | 3RFG 8P",    // check 1
        "000G 40R4 0M30 | E209 185G R38E | 1W81 24GK 2GAH | C5RR 34D1 P70X | 3RF1 7P",    // 52nd not 0/G
        "000G 40R4 0M30 | E209 185G R38E | 1W81 24GK 2GAH | C5RR 34D1 P70X | 3RFU 7P",    // U
        "000G 40R4 0M30 | E209 185G R38E | 1W81 24GK 2GAH | C5RR 34D1 P70X # 3RFG 7P",    // #
        "000G 40R4 0M30 | E209 185G R38E | 1W81 24GK 2GAH | C5RR 34D1 P70X | 3RFG 7P\xc3\xa9",
        "",
    };
    for (const char* text : refused) EXPECT_EQ(base32::from_handwritten(text), std::nullopt) << text;
}

TEST(Handwritten, RoundTripsRandomSecrets) {
    for (int i = 0; i < 64; ++i) {
        std::array<std::uint8_t, 32> b{};
        random_fill(b);
        EXPECT_EQ(base32::from_handwritten(base32::handwritten(b)), b);
    }
}

TEST(Base32Value, FoldsReadingsAndRefusesU) {
    EXPECT_EQ(base32::value('0'), 0);
    EXPECT_EQ(base32::value('o'), 0);
    EXPECT_EQ(base32::value('I'), 1);
    EXPECT_EQ(base32::value('l'), 1);
    EXPECT_EQ(base32::value('A'), 10);
    EXPECT_EQ(base32::value('z'), 31);
    EXPECT_EQ(base32::value('U'), std::nullopt);
    EXPECT_EQ(base32::value('u'), std::nullopt);
    EXPECT_EQ(base32::value('*'), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::hail::text_test
