/*
 * Splits a line of key=value fields parted by semicolons, with escaping that lets a value contain
 * a semicolon, and reads bounded decimal numbers.
 */
#include "substrate/record_line.hpp"

#include <cstdint>

namespace tarnwick::hail::record {
namespace {

// Goes on after each hit without rescanning what it inserted. The searched text must not be empty,
// or the loop would never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        const std::size_t hit = text.find(from, at);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(at, hit - at));
        out.append(to);
        at = hit + from.size();
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace

// Order and duplicates are kept, and empty pieces are skipped: "a=1;;b" gives (a, 1) and (b,
// empty). Only the first "=" splits, so a value may contain more.
Fields parse_fields(std::string_view line) {
    Fields out;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find(';', start);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view piece = line.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(std::string(piece), std::string());
            else
                out.emplace_back(std::string(piece.substr(0, eq)), unesc(piece.substr(eq + 1)));
        }
        start = end + 1;
    }
    return out;
}

std::optional<std::string> field(const Fields& fields, std::string_view key) {
    // With duplicate keys the first one wins.
    for (const auto& [k, v] : fields)
        if (k == key) return v;
    return std::nullopt;
}

// The percent sign goes first, or the one in a new "%3B" would be escaped again.
std::string esc(std::string_view value) { return replace_all(replace_all(value, "%", "%25"), ";", "%3B"); }

// Reverses the order of esc: "%253B" must become "%3B", not a semicolon.
std::string unesc(std::string_view value) { return replace_all(replace_all(value, "%3B", ";"), "%25", "%"); }

std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value can't overflow. With max 255, 25 followed by 5
        // passes (25 against 25), while 25 followed by 6 is refused (25 against 24).
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace tarnwick::hail::record
