/*
 * Decodes, checks, repairs, trims and quotes UTF-8 text held as plain bytes. Validity, decoding,
 * repair, counting and trimming all step through a text with utf8_sequence, which returns a length
 * or 0; on 0 each caller picks its own answer, such as refusing the text, putting U+FFFD or
 * stepping over one byte. Grapheme counting and Unicode lower-casing hand the text to ICU after
 * mending ill-formed bytes. The one state kept between calls is a break iterator per thread in
 * utf8_graphemes.
 */
#include "util/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/ubrk.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

namespace tarnwick {
namespace {

// How many bytes of a sequence starting with `lead` are a valid prefix of
// some well-formed sequence (for the maximal-subpart replacement).
std::size_t valid_prefix(std::string_view s, std::size_t i) {
    // The second byte has a narrower range after four leads: E0 needs A0 or more (below is
    // overlong), ED at most 9F (above are surrogates), F0 needs 90 or more (overlong), F4 at most
    // 8F (beyond U+10FFFF). The result is at least 1, so a caller that steps by it makes progress.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return 1;
    std::size_t k = 1;
    // Counts bytes until one does not fit or the text ends. E2 82 41 stops at 41 and gives 2; E0
    // 80 stops at once and gives 1, so the 80 is judged on its own next.
    for (; k <= need && i + k < s.size(); ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
    }
    return k;
}

}  // namespace

// Needs `i` < s.size(), since the lead byte is read unchecked. When the result is 0, `code_point`
// keeps its old value.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& code_point) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        code_point = c;
        return 1;
    }
    std::size_t need;
    char32_t min;
    if (c >= 0xC2 && c <= 0xDF) need = 1, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) need = 2, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) need = 3, min = 0x10000;
    else return 0;
    // i + need is the index of the last byte, so a sequence cut off by the end of the text is
    // refused before any read past it.
    if (i + need >= s.size()) return 0;
    // The shift leaves the payload bits of the lead: 5, 4 or 3 for need 1, 2 or 3. E2 82 AC gives
    // 2, then 0x82, then 0x20AC.
    char32_t cp = c & (0x3F >> need);
    for (std::size_t k = 1; k <= need; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // `min` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. The lead byte ranges alone
    // do not catch these, nor surrogates such as ED A0 80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    code_point = cp;
    return need + 1;
}

std::string_view utf8_prefix_bytes(std::string_view text, std::size_t bytes) {
    // The loop below looks at text[bytes], the first byte left out, so `bytes` must be inside the
    // text. While that byte is a continuation the cut splits a sequence and moves back: 61 E2 82
    // AC cut at 3 steps to 2, then 1, and leaves 61.
    if (bytes >= text.size()) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool holds_control(std::string_view text) {
    // Going byte by byte is enough: bytes of a multi-byte sequence all have the top bit set, so
    // none of them can look like a control below 0x20 or 7F.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

std::string escape_controls(std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += k_hex[c >> 4];
            out += k_hex[c & 0xF];
            continue;
        }
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += "\\u00";
                out += k_hex[next >> 4];
                out += k_hex[next & 0xF];
                // Steps over the second byte too, which would otherwise be copied out alone as an
                // ill-formed byte.
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

bool utf8_valid(std::string_view text) {
    std::size_t i = 0;
    char32_t cp;
    while (i < text.size()) {
        // Eight ASCII bytes at a time: long lines of base64 are all ASCII.
        std::uint64_t word = 0;
        if (text.size() - i >= sizeof word) {
            // memcpy reads the word at any alignment. The mask tests the top bit of each byte, so
            // the byte order of the machine does not matter.
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += sizeof word;
                continue;
            }
        }
        // Reached with fewer than eight bytes left or a non-ASCII byte somewhere in the next
        // eight; the word test is tried again at each new position.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::u32string> utf8_decode(std::string_view text) {
    std::u32string out;
    // An upper bound, as each code point takes at least one byte.
    out.reserve(text.size());
    std::size_t i = 0;
    char32_t cp;
    while (i < text.size()) {
        const std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) return std::nullopt;
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string utf8_encode(char32_t c) {
    // Replaced before the length is chosen, so a surrogate or too large value comes out as the
    // three bytes EF BF BD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

namespace {

// Copies valid sequences and puts U+FFFD for what is not: one for each
// maximal bad run (`per_byte` false) or one for each bad byte.
std::string replace_invalid(std::string_view text, bool per_byte) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    char32_t cp;
    while (i < text.size()) {
        const std::size_t n = utf8_sequence(text, i, cp);
        if (n != 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // For E2 82 41 the run mode puts one U+FFFD and goes on at 41, while the byte mode
            // puts two, one each for E2 and 82.
            i += per_byte ? 1 : valid_prefix(text, i);
        }
    }
    return out;
}

}  // namespace

std::string utf8_replace_bad_runs(std::string_view text) { return replace_invalid(text, false); }

std::string utf8_replace_bad_bytes(std::string_view text) { return replace_invalid(text, true); }

std::string_view utf8_prefix(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    char32_t cp;
    for (std::size_t n = 0; n < chars && i < text.size(); ++n) {
        const std::size_t len = utf8_sequence(text, i, cp);
        // An ill-formed byte counts as one character here and in utf8_count; the two must keep the
        // same step, or a prefix of n characters would not count as n.
        i += len == 0 ? 1 : len;
    }
    return text.substr(0, i);
}

std::size_t utf8_count(std::string_view text) {
    std::size_t n = 0;
    char32_t cp;
    for (std::size_t i = 0; i < text.size(); ++n) {
        const std::size_t len = utf8_sequence(text, i, cp);
        i += len == 0 ? 1 : len;
    }
    return n;
}

std::size_t utf8_graphemes(std::string_view text) {
    // An empty `mended` means the text was valid: mending an invalid one leaves at least one
    // U+FFFD. `whole` may point into `mended`, which therefore has to live to the end of the
    // function.
    const std::string mended = utf8_valid(text) ? std::string() : utf8_replace_bad_bytes(text);
    const std::string_view whole = mended.empty() ? text : std::string_view(mended);
    if (whole.empty()) return 0;
    if (whole.size() > static_cast<std::size_t>(INT64_MAX)) return utf8_count(whole);
    // One iterator per thread: opening one loads its rules, which costs far
    // more than counting a short text.
    struct Iterator {
        UBreakIterator* it = nullptr;
        // Runs when the thread ends, as the iterator is thread_local.
        ~Iterator() {
            if (it) ubrk_close(it);
        }
    };
    thread_local Iterator characters;
    UErrorCode status = U_ZERO_ERROR;
    if (!characters.it) characters.it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    // A failed open falls back to counting code points and leaves the pointer null, so the next
    // call on this thread tries again.
    if (!characters.it || U_FAILURE(status)) {
        characters.it = nullptr;
        return utf8_count(whole);
    }
    UText* utext = utext_openUTF8(nullptr, whole.data(), static_cast<std::int64_t>(whole.size()), &status);
    // ICU calls do nothing when handed a failed status, so the one check below covers both opening
    // the text and setting it.
    ubrk_setUText(characters.it, utext, &status);
    std::size_t clusters = 0;
    if (U_SUCCESS(status)) {
        ubrk_first(characters.it);
        while (ubrk_next(characters.it) != UBRK_DONE) ++clusters;
    } else {
        clusters = utf8_count(whole);
    }
    // The iterator keeps pointing at the text; leave it on an empty one so
    // that nothing refers to `whole` once it is gone.
    UErrorCode ignored = U_ZERO_ERROR;
    // Uses its own status because a failure in `status` would make this call a no-op. It has to
    // come before utext_close, while the text is still open.
    ubrk_setText(characters.it, u"", 0, &ignored);
    utext_close(utext);
    return clusters;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    // Text of blanks alone leaves here, so the second search below is sure to find a character.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string_view trim_unicode_space(std::string_view text) {
    char32_t cp;
    while (!text.empty()) {
        const std::size_t n = utf8_sequence(text, 0, cp);
        if (n == 0 || !is_unicode_space(cp)) break;
        text.remove_prefix(n);
    }
    // A white space character at the back is the well-formed sequence of 1 to
    // 3 bytes that ends the text.
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
            // The length must equal n, so that the sequence ends exactly where the text does. For
            // E3 80 80 at the end, n = 1 and 2 fail on a continuation byte and n = 3 gives U+3000,
            // which is cut.
            if (utf8_sequence(text, text.size() - n, cp) == n && is_unicode_space(cp)) {
                text.remove_suffix(n);
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string unicode_lower(std::string_view text) {
    const std::string mended = utf8_valid(text) ? std::string(text) : utf8_replace_bad_bytes(text);
    // ICU takes the length as a 32-bit integer. A longer text comes back mended but not
    // lower-cased.
    if (mended.size() > static_cast<std::size_t>(INT32_MAX)) return mended;
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(mended.data(), static_cast<std::int32_t>(mended.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string debug_quoted(std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) {
            const auto b = static_cast<unsigned char>(text[i]);
            out += "\\x{";
            out.push_back(k_hex[b >> 4]);
            out.push_back(k_hex[b & 0xF]);
            out += "}";
            ++i;
            continue;
        }
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    char buf[16];
                    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(cp), 16);
                    (void)ec;
                    out += "\\u{";
                    out.append(buf, end);
                    out += "}";
                } else {
                    out.append(text.substr(i, n));
                }
        }
        i += n;
    }
    out += "\"";
    return out;
}


}  // namespace tarnwick
