/*
 * Tests a small DNS codec that handles TXT records only. encode() is compared with messages
 * written out in hex, covering string splitting, name compression and the size limits; decode() is
 * tested by round trip, on messages with foreign content and on damaged ones. read_name() is
 * called directly for pointer handling. Expected offsets count from the start of the message,
 * whose header takes 12 bytes, so the first name begins at 12 and a pointer to it is c00c.
 */
#include <gtest/gtest.h>

#include "substrate/dns.hpp"
#include "util/encoding.hpp"

namespace tarnwick::hail::dns_test {
namespace {

// Drops spaces first, so the expected messages can be grouped by field.
Bytes hex(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ' ') compact += c;
    return *hex_decode(compact);
}

// The default TTL of 7200 appears as 00001c20 in the expected messages.
TxtRecord txt(std::string name, std::string_view value, std::uint32_t ttl = 7200) {
    return TxtRecord{std::move(name), ttl, to_bytes(value)};
}

// Header of a response with no question and one answer: id 0, flags 0x8400, then the four counts.
constexpr std::string_view k_header_one = "0000 8400 0000 0001 0000 0000";

TEST(DnsEncode, TheSmallestMessageByHand) {
    const auto m = dns::encode({txt("a.b", "hi")});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, hex("000084000000000100000000 0161016200 0010000100001c20 0003 026869"));
    // 12 for the header, 5 for the name, 10 for type, class, TTL and RDLENGTH, and 3 for the
    // length byte plus "hi".
    EXPECT_EQ(m->size(), 30u);
}

TEST(DnsEncode, CharacterStrings) {
    // A value is cut into strings of at most 255 bytes, each led by a length byte. An empty value
    // still gives one empty string, while 510 bytes give two full strings and no empty third.
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    } cases[] = {{0, {0}}, {1, {1}}, {255, {255}}, {256, {255, 1}}, {510, {255, 255}}, {511, {255, 255, 1}}};
    for (const auto& c : cases) {
        const auto m = dns::encode({TxtRecord{"a", 7200, Bytes(c.size, 'x')}});
        ASSERT_TRUE(m.has_value());
        // header 12, name 3, type/class/ttl 8, then RDLENGTH.
        std::size_t at = 23;
        const std::size_t rdlength = (std::size_t{(*m)[at]} << 8) | (*m)[at + 1];
        // RDLENGTH counts the length bytes as well: 256 bytes in two strings give 258.
        EXPECT_EQ(rdlength, c.size + c.pieces.size()) << c.size;
        at += 2;
        for (std::size_t piece : c.pieces) {
            EXPECT_EQ((*m)[at], piece) << c.size;
            at += 1 + piece;
        }
        EXPECT_EQ(at, m->size()) << c.size;
    }
}

TEST(DnsEncode, NamesAreLoweredAndCompressedBySuffix) {
    // Trailing dots are dropped and case is folded before writing, so these spellings give
    // identical messages.
    EXPECT_EQ(dns::encode({txt("A.B.", "")}), dns::encode({txt("a.b", "")}));
    EXPECT_EQ(dns::encode({txt("a.b...", "")}), dns::encode({txt("a.b", "")}));

    const auto same = dns::encode({txt("a.b", ""), txt("A.b", "")});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, hex("000084000000000200000000"
                         "0161016200 0010 0001 00001c20 0001 00"
                         "c00c 0010 0001 00001c20 0001 00"));

    // The _did name, then _k0._did under the same address: one label and a
    // pointer to the first name.
    const std::string addr = "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1uwi";
    // The second name is its own label _k0, then c00c, since everything after that label already
    // stands at offset 12.
    const auto did = dns::encode({txt("_did." + addr, "v"), txt("_k0._did." + addr, "k")});
    ASSERT_TRUE(did.has_value());
    Bytes expected = hex("000084000000000200000000");
    expected.push_back(4);
    for (char c : std::string("_did")) expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(static_cast<std::uint8_t>(addr.size()));
    for (char c : addr) expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(0);
    const Bytes first_rest = hex("0010 0001 00001c20 0002 0176");
    const Bytes second = hex("035f6b30 c00c 0010 0001 00001c20 0002 016b");
    expected.insert(expected.end(), first_rest.begin(), first_rest.end());
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(*did, expected);

    // A shared tail that is not at a label boundary is not compressed; one that is, is.
    const auto tails = dns::encode({txt("ab.c", ""), txt("b.c", ""), txt("x.b.c", "")});
    ASSERT_TRUE(tails.has_value());
    EXPECT_EQ(*tails, hex("000084000000000300000000"
                          "0261620163 00 0010 0001 00001c20 0001 00"   // ab.c at 12, c at 15
                          "0162 c00f 0010 0001 00001c20 0001 00"       // b then pointer to c; b.c at 29
                          "0178 c01d 0010 0001 00001c20 0001 00"));    // x then pointer to b.c
}

TEST(DnsEncode, RootNameAndTtl) {
    // The root name is a single zero byte, and a name made only of dots counts as root too. It is
    // written out both times, being shorter than a two-byte pointer. The TTL goes out with its
    // high byte first.
    const auto m = dns::encode({txt("", "", 0x01020304), txt("...", "", 1)});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, hex("000084000000000200000000"
                      "00 0010 0001 01020304 0001 00"
                      "00 0010 0001 00000001 0001 00"));
}

TEST(DnsEncode, RefusesBadNamesAndLongMessages) {
    // The 253 limit is on the dotted text without trailing dots: 63 + 1 + 63 + 1 + 63 + 1 + 61.
    // That is why the third case passes with two dots more. Empty labels, as in "a..b" and ".a",
    // are refused with the same message as long ones.
    const std::string l63(63, 'a'), l61(61, 'a'), l62(62, 'a');
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {l63 + "." + l63 + "." + l63 + "." + l61, true},   // 253 bytes
        {l63 + "." + l63 + "." + l63 + "." + l62, false},  // 254 bytes
        {l63 + "." + l63 + "." + l63 + "." + l61 + "..", true},
        {std::string(64, 'a'), false},
        {"a..b", false},
        {".a", false},
    };
    for (const auto& c : cases) {
        const auto m = dns::encode({txt(c.name, "")});
        EXPECT_EQ(m.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(m.error().message(), "label too long (>63) or name too long (>253)");
        }
    }

    // 12 + 3 (name a) + 10, and a value of 4055 bytes in 16 strings: 4096.
    const auto exact = dns::encode({TxtRecord{"a", 7200, Bytes(4055, 'x')}});
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), 4096u);
    // One more byte still fits the sixteenth string, so the message would be 4097 bytes, just past
    // the cap.
    const auto over = dns::encode({TxtRecord{"a", 7200, Bytes(4056, 'x')}});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "message exceeds 4096 bytes");
    // Far past the cap, with a bad name after: the name is the fault reported.
    const auto both = dns::encode({TxtRecord{"a", 7200, Bytes(70000, 'x')}, txt("a..b", "")});
    // The size error can't be returned as soon as the first record overflows; the remaining names
    // have to be looked at first.
    EXPECT_EQ(both.error().kind, DnsError::BadName);
}

TEST(DnsDecode, RoundTrips) {
    const std::vector<TxtRecord> records = {
        txt("_did.Example.ORG.", "v=0;vm=k0"), txt("_k0._did.example.org", "t=0;k=abc"),
        TxtRecord{"_hail.example.org", 60, Bytes(700, 'h')}, txt("_x0._hail.example.org", ""), txt("", "root")};
    const auto m = dns::encode(records);
    ASSERT_TRUE(m.has_value());
    const auto back = dns::decode(*m);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), records.size());
    // The name comes back lowercased and without its final dot, so this record differs from its
    // input and is left out of the comparison below. The 700-byte value was split into 255, 255
    // and 190 bytes and must come back joined.
    EXPECT_EQ((*back)[0].name, "_did.example.org");
    for (std::size_t i = 1; i < records.size(); ++i) EXPECT_EQ((*back)[i], records[i]);
}

TEST(DnsDecode, SkipsQuestionsAndOtherTypes) {
    // The answer's name points into the question, so questions must be stepped over but stay
    // reachable for pointers. The A record is skipped by its RDLENGTH, and the three strings are
    // joined into "hi!".
    const Bytes m = hex("0000 8400 0001 0002 0000 0000"
                        "0141 00 0010 0001"                            // question A
                        "0142 00 0001 0001 00000005 0004 7f000001"     // an A record for B
                        "c00c 0010 0001 00000007 0006 02 6869 00 01 21");  // TXT for A: "hi", "", "!"
    const auto r = dns::decode(m);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], (TxtRecord{"a", 7, to_bytes("hi!")}));

    const auto no_strings = dns::decode(hex("0000 8400 0000 0001 0000 0000 0141 00 0010 0001 00000007 0000"));
    ASSERT_TRUE(no_strings.has_value());
    // No strings at all reads as an empty value, the same as a single empty string.
    EXPECT_EQ((*no_strings)[0].value, Bytes{});
}

TEST(DnsDecode, RefusesMalformedMessages) {
    const std::string header(k_header_one);
    struct Case {
        const char* what;
        std::string hex;
        // Truncated means the data ends before a field does, including a string that claims 5
        // bytes inside an RDATA of 2. BadPointer means a pointer that doesn't go backwards: c00c
        // at offset 12 points to itself. Length bytes 0x40 and 0xbf have top bits 01 and 10,
        // neither a plain label nor a pointer, and give BadName.
        DnsError::Kind kind;
    } cases[] = {
        {"eleven bytes", "0000 8400 0000 0001 0000 00", DnsError::Truncated},
        {"answer missing", header, DnsError::Truncated},
        {"label past the end", header + "05 6162", DnsError::Truncated},
        {"no byte after a label", header + "01 61", DnsError::Truncated},
        {"fixed fields cut", header + "0161 00 0010 0001 0000", DnsError::Truncated},
        {"rdata cut", header + "0161 00 0010 0001 00001c20 0005 026869", DnsError::Truncated},
        {"string past its rdata", header + "0161 00 0010 0001 00001c20 0002 0568 69", DnsError::Truncated},
        {"pointer to itself", header + "c00c", DnsError::BadPointer},
        {"pointer forward", header + "c00e 00", DnsError::BadPointer},
        {"pointer cut", header + "c0", DnsError::Truncated},
        {"label length 0x40", header + "40", DnsError::BadName},
        {"label length 0xbf", header + "bf", DnsError::BadName},
        {"question cut", "0000 8400 0001 0000 0000 0000 0161 00 0010", DnsError::Truncated},
    };
    for (const auto& c : cases) {
        const auto r = dns::decode(hex(c.hex));
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
    }
}

TEST(DnsReadName, PointersAndPositions) {
    // A name at 12, a compressed name after it.
    const Bytes m = hex(std::string(k_header_one) + "0141 0142 00" + "0143 c00e" + "ff");
    auto first = dns::read_name(m, 12);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (std::pair<std::string, std::size_t>{"a.b", 17}));
    auto second = dns::read_name(m, 17);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, (std::pair<std::string, std::size_t>{"c.b", 21}));
    EXPECT_EQ(dns::read_name(m, m.size()).error().kind, DnsError::Truncated);

    // A chain of backward pointers: 65 are followed, the 66th is refused.
    Bytes chain = hex(std::string(k_header_one) + "00");
    for (std::size_t i = 0; i < 66; ++i) {
        // Pointer number i sits at 13 + 2i and targets the one before it; the first targets the
        // root byte at 12. Reading from the last of n pointers therefore follows n of them.
        const std::size_t target = i == 0 ? 12 : 13 + 2 * (i - 1);
        // The top two bits mark a pointer and the low 14 hold the offset, high part first.
        chain.push_back(static_cast<std::uint8_t>(0xC0 | (target >> 8)));
        chain.push_back(static_cast<std::uint8_t>(target));
    }
    // These are offsets 141 and 143. Every step goes backwards, so only the limit on the number of
    // steps can refuse the longer chain.
    const std::size_t pointer65 = 13 + 2 * 64, pointer66 = 13 + 2 * 65;
    ASSERT_TRUE(dns::read_name(chain, pointer65).has_value());
    EXPECT_EQ(dns::read_name(chain, pointer65)->second, pointer65 + 2);
    EXPECT_EQ(dns::read_name(chain, pointer66).error().kind, DnsError::BadPointer);

    // Labels read as UTF-8 with invalid bytes replaced, ASCII lowered.
    const Bytes odd = hex(std::string(k_header_one) + "03 41ff42 00");
    // The byte ff becomes the replacement character EF BF BD. The literal is split because a "b"
    // right after \xBD would be read as part of the hex escape.
    EXPECT_EQ(dns::read_name(odd, 12)->first, "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace tarnwick::hail
