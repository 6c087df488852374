/*
 * Turns bytes into text and back for records. Both base-32 forms pack bits through encode5 and
 * differ in alphabet; their decoders accept only text whose leftover bits are zero, so one byte
 * string has one symbol sequence. The handwritten code adds two check symbols and grouping for
 * people, and its reader forgives case, separators and look-alike letters.
 */
#include "substrate/text.hpp"

#include <cassert>

#include "substrate/crypto.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"
#include "util/secret.hpp"

namespace tarnwick::hail {
namespace {

constexpr char k_z32_alphabet[] = "ybndrfg8ejkmcpqxot1uwisza345h769";
constexpr char k_crockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Five bits a symbol from the most significant bit; the last symbol is
// filled on the right with zero bits.
std::string encode5(ByteView bytes, const char* alphabet) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        // At most 4 bits are left over from before, so 12 are pending at most; older bits shifted
        // out at the top have already been written.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += alphabet[(acc >> bits) & 31];
        }
    }
    // The byte 0xff gives symbol 31, then its last three bits padded to 11100, symbol 28: "9h" in
    // z-base-32.
    if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
    return out;
}

int z32_value(char c) {
    for (int i = 0; i < 32; ++i)
        if (k_z32_alphabet[i] == c) return i;
    return -1;
}

// Check symbols: the first ten bits of SHA-512 of the bytes.
std::array<std::uint8_t, 2> check_values(ByteView bytes) {
    // The first symbol is the top five bits of byte 0, the second its low three and the top two of
    // byte 1. A digest starting b5 4c gives 22 and 21.
    const auto digest = crypto::sha512(bytes);
    return {static_cast<std::uint8_t>(digest[0] >> 3),
            static_cast<std::uint8_t>(((digest[0] & 7) << 2) | (digest[1] >> 6))};
}

}  // namespace

namespace z32 {

std::string encode(ByteView bytes) { return encode5(bytes, k_z32_alphabet); }

std::optional<Bytes> decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // Case matters here: the alphabet is lower case, and an upper-case letter is refused.
        const int v = z32_value(c);
        if (v < 0) return std::nullopt;
        acc = ((acc << 5) | static_cast<std::uint32_t>(v)) & 0xffff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    // A whole character without a bit of any byte, or set fill bits, means
    // the text is not the one encoding of any bytes.
    if (bits >= 5) return std::nullopt;
    // "9h" leaves two zero bits and decodes to 0xff; "99" leaves both set and is refused.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace z32

// The qualified name reaches the shared codec; unqualified, this function would call itself. The
// same goes for hex_decode.
std::string hex_encode(ByteView bytes) { return tarnwick::hex_encode(bytes); }

std::optional<Bytes> hex_decode(std::string_view text) { return tarnwick::hex_decode(text); }

std::string random_hex(std::size_t n) {
    assert(n <= 32);
    // With assertions compiled out, a larger n is cut to the buffer's size and gives 64
    // characters.
    if (n > 32) n = 32;
    SecretArray<32> buffer;
    random_fill(buffer.mut().first(n));
    return tarnwick::hex_encode(ByteView(buffer.data(), n));
}

namespace base32 {

std::optional<std::uint8_t> value(char c) {
    // Folding to upper case comes first, so "l" and "i" also read as 1. U is not in the alphabet
    // and gives nullopt.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') return 1;
    if (c == 'O') return 0;
    for (std::uint8_t i = 0; i < 32; ++i)
        if (k_crockford[i] == c) return i;
    return std::nullopt;
}

std::string handwritten(std::span<const std::uint8_t, 32> bytes) {
    std::string symbols = encode5(bytes, k_crockford);
    const auto check = check_values(bytes);
    symbols += k_crockford[check[0]];
    symbols += k_crockford[check[1]];
    std::string out;
    // 52 data and 2 check symbols make 14 groups; nine single spaces and four " | " add 21
    // characters, 75 in all.
    out.reserve(75);
    for (std::size_t group = 0; group * 4 < symbols.size(); ++group) {
        if (group > 0) out += (group % 3 == 0) ? " | " : " ";
        out += symbols.substr(group * 4, 4);
    }
    return out;
}

std::optional<std::array<std::uint8_t, 32>> from_handwritten(std::string_view text) {
    std::array<std::uint8_t, 54> symbols{};
    std::size_t count = 0;
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == '.' || c == '|') continue;
        const auto v = value(c);
        // The count is tested before the write, so a 55th symbol is refused and never stored past
        // the array.
        if (!v || count == symbols.size()) return std::nullopt;
        symbols[count++] = *v;
    }
    if (count != symbols.size()) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    // The 52 data symbols hold 260 bits: exactly 32 bytes, so n stays in range, and 4 fill bits.
    // The last of them can therefore only be 0 or G.
    for (std::size_t i = 0; i < 52; ++i) {
        acc = ((acc << 5) | symbols[i]) & 0xffff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<std::uint8_t>((acc >> bits) & 0xff);
        }
    }
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    const auto check = check_values(out);
    // Ten check bits let about one in 1024 random miscopies through, so a match makes the code
    // likely, not certain.
    if (symbols[52] != check[0] || symbols[53] != check[1]) return std::nullopt;
    return out;
}

}  // namespace base32

}  // namespace tarnwick::hail
