/*
 * Takes a door request apart: first the head line from the body, then the line into its verb, its
 * plain words and the marked words `s:`, `f:` and `d:`. Bad UTF-8 is repaired in the head only;
 * the body's bytes stay as they came. A parsed line holds views into the text it was given, so
 * that text must outlive it. Percent escapes are handled separately, for callers that need a word
 * decoded or encoded.
 */
#include "door/line.hpp"

#include "util/utf8.hpp"

namespace tarnwick::door {

// These are the code points with Unicode's White_Space property. The zero-width space U+200B is
// not one, so it stays part of a word.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// Length of the white-space character at `at`, or 0 when there is none.
std::size_t white_at(std::string_view text, std::size_t at) {
    // Lines are mostly ASCII: its white space is decided by the byte alone.
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D) ? 1 : 0;
    char32_t c = 0;
    const std::size_t n = utf8_sequence(text, at, c);
    // A malformed sequence has length 0 and is treated as content, not as white space.
    return n != 0 && is_white_space(c) ? n : 0;
}

// Where trailing white space begins. Scans forward, since UTF-8 is read
// most safely that way; the line is short.
std::size_t trimmed_end(std::string_view text) {
    // `end` is the place just after the last character that is not white: for "a b  " it stops at
    // 3, so inner blanks survive.
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t white = white_at(text, i);
        if (white != 0) {
            i += white;
            continue;
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            end = ++i;
            continue;
        }
        char32_t c = 0;
        const std::size_t n = utf8_sequence(text, i, c);
        // A malformed byte is stepped over singly, so the scan always moves forward.
        i += n == 0 ? 1 : n;
        end = i;
    }
    return end;
}

void take_word(Line& line, std::string_view piece) {
    if (piece.size() >= 2 && piece[1] == ':') {
        std::optional<std::string_view>* named = nullptr;
        switch (piece[0]) {
            case 's': named = &line.s; break;
            case 'f': named = &line.f; break;
            case 'd': named = &line.d; break;
            default: break;
        }
        if (named != nullptr) {
            // The first of a kind wins: in "s:a s:b" the value is "a", and the second is dropped
            // without becoming a plain word. Other prefixes, such as "o:", stay among the words.
            if (!named->has_value()) *named = piece.substr(2);
            return;
        }
    }
    line.words.push_back(piece);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Line Line::parse(std::string_view line) {
    Line out;
    out.text = line.substr(0, trimmed_end(line));
    // Only a plain space ends the verb; a tab straight after it would stay part of it.
    const std::size_t blank = out.text.find(' ');
    if (blank == std::string_view::npos) {
        out.verb = out.text;
        return out;
    }
    out.verb = out.text.substr(0, blank);
    out.rest = out.text.substr(blank + 1);
    std::size_t start = 0;
    // The loop runs one step past the end and treats that as a blank, which brings out the last
    // word: in "a bc" the word "bc" is taken at i = 4.
    for (std::size_t i = 0; i <= out.rest.size();) {
        const std::size_t white = i < out.rest.size() ? white_at(out.rest, i) : 1;
        if (white == 0) {
            ++i;
            continue;
        }
        // Nothing is taken between two blanks in a row, so no word is ever empty.
        if (i > start) take_word(out, out.rest.substr(start, i - start));
        i += white;
        start = i;
    }
    return out;
}

std::optional<std::string_view> Line::frame() const {
    if (f) return f;
    static constexpr std::string_view methods[] = {"GET", "PUT", "POST", "PATCH", "DELETE"};
    bool method = false;
    for (const auto m : methods) method = method || verb == m;
    if (!method || words.empty()) return std::nullopt;
    constexpr std::string_view frames = "/frames/";
    if (!words.front().starts_with(frames)) return std::nullopt;
    const std::string_view tail = words.front().substr(frames.size());
    // "GET /frames/abc/x?y=1" gives "abc"; with no "/" or "?" after it, the whole tail is the id.
    const std::string_view id = tail.substr(0, tail.find_first_of("/?"));
    if (id.empty()) return std::nullopt;
    return id;
}

std::string Line::session_tail() const {
    if (!s) return {};
    std::string tail = " s:";
    tail += *s;
    return tail;
}

Request split_request(std::string_view bytes) {
    // Only the first newline splits, so the body may hold more of them. A carriage return before
    // it stays in the head and goes when the line is parsed, as trailing white space.
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) return {utf8_replace_bad_runs(bytes), {}};
    return {utf8_replace_bad_runs(bytes.substr(0, newline)), bytes.substr(newline + 1)};
}

std::optional<std::string> percent_decode(std::string_view word) {
    if (word.find('%') == std::string_view::npos) return std::string(word);
    std::string out;
    out.reserve(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out += word[i];
            continue;
        }
        // An escape needs three characters: "a%4" has two left at the "%", so the whole word is
        // refused.
        if (word.size() - i < 3) return std::nullopt;
        const int high = hex_value(word[i + 1]);
        const int low = hex_value(word[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked only once all is decoded, because one character can span several escapes, as in
    // "%C3%A9".
    if (!utf8_valid(out)) return std::nullopt;
    return out;
}

}  // namespace tarnwick::door

namespace tarnwick::door {

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // "/" is kept so that a path keeps its segments, while "%" becomes "%25", so that decoding
        // valid UTF-8 gives the same text back.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += c;
            continue;
        }
        out += '%';
        // The unsigned byte keeps both halves within 0 to 15; a negative `char` would index
        // outside the digits.
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

}  // namespace tarnwick::door
