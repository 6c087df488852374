/*
 * Turns bytes into hexadecimal or base64 text and back, and reads decimal numbers, without any
 * shared mutable state. The public base64 functions are thin wrappers: they choose an alphabet or
 * its reverse table, settle the padding, and leave the bit work to one shared encoder and one
 * shared decoder. Every decoder gives up at the first bad character, so a caller gets a whole
 * result or none.
 */
#include "util/encoding.hpp"

#include <array>

namespace tarnwick {
namespace {

constexpr char k_hex_digits[] = "0123456789abcdef";
constexpr char k_b64_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char k_b64_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet at compile time: the symbol's byte is the index, its six-bit value the
// entry. The -1 fill has to come first, because 0 is a real value (that of 'A') and could not mark
// a foreign character.
constexpr DecodeTable make_table(const char* alphabet) {
    DecodeTable t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr DecodeTable k_std_table = make_table(k_b64_std);
constexpr DecodeTable k_url_table = make_table(k_b64_url);

std::string encode64(ByteView bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One byte left gives two symbols, two bytes give three, the last filled up with zero bits.
    // The bytes of "Ma" become "TWE", or "TWE=" with padding.
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes unpadded symbols; refuses a length of 1 mod 4 and leftover bits.
std::optional<Bytes> decode64(std::string_view text, const DecodeTable& table) {
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Old bits may run off the top of acc, since at most the low 12 are still needed. For
        // "TWE" (19, 22, 4) the second symbol brings 12 bits: 77 is emitted and 4 bits stay; the
        // third brings 10: 97 is emitted and 2 zero bits stay.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += k_hex_digits[b >> 4];
        out += k_hex_digits[b & 15];
    }
    return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

std::string base64_encode(ByteView bytes) { return encode64(bytes, k_b64_std, true); }

std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Takes off two "=" at most; a third stays in the text and is refused by the table. Empty text
    // passes and gives empty bytes.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    return decode64(text.substr(0, text.size() - pad), k_std_table);
}

std::string base64url_encode(ByteView bytes) { return encode64(bytes, k_b64_url, false); }

std::optional<Bytes> base64url_decode(std::string_view text) { return decode64(text, k_url_table); }

std::optional<std::uint64_t> decimal_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With value 1844674407370955161 a digit 5
        // still fits and gives 2^64 - 1, while a digit 6 lowers the limit to 1844674407370955160
        // and is refused. Leading zeros are accepted.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace tarnwick
