/*
 * Turns the mark text of a publish row into a reach with its secret, and back again. parse_mark is
 * the one reader: parse drops its secret and check_publish asks only whether it succeeds, so the
 * three accept the same texts. row and row_with write forms that parse_mark takes back, while
 * named works out the next reach from the previous one when a person picks a word.
 */
#include "model/reach.hpp"

#include <limits>
#include <ostream>

#include "util/json.hpp"

namespace tarnwick::space {
namespace {

// An unsigned 32-bit decimal: digits only, one leading "+" allowed.
std::optional<std::uint32_t> generation_of(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the value is at most 4294967295 before the next
        // multiplication and the 64-bit sum cannot overflow, however long the text is. Leading
        // zeros pass: "007" reads as 7.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<ReachMark> Reach::parse_mark(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        // "1" is how the first publish rows marked an open thing.
        if (text == "open" || text == "1") return ReachMark{Reach::open(), std::nullopt};
        return std::nullopt;
    }
    const std::string_view word = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    std::optional<std::string> secret;
    // Only the first colon after the generation splits, so a secret may hold colons itself:
    // "link:3:a:b" gives generation 3 and the secret "a:b". An empty secret, as in "link:3:", is
    // read as none.
    if (const auto second = rest.find(':'); second != std::string_view::npos) {
        if (second + 1 < rest.size()) secret = std::string(rest.substr(second + 1));
        rest = rest.substr(0, second);
    }
    const auto generation = generation_of(rest);
    // Zero must be refused here, because Reach::link and Reach::members would turn it into 1 and
    // "link:0" would pass as a mark.
    if (!generation || *generation == 0) return std::nullopt;
    if (word == "link") return ReachMark{Reach::link(*generation), std::move(secret)};
    if (word == "members") return ReachMark{Reach::members(*generation), std::move(secret)};
    return std::nullopt;
}

std::optional<Reach> Reach::parse(std::string_view text) {
    auto mark = parse_mark(text);
    if (!mark) return std::nullopt;
    return mark->reach;
}

const char* Reach::word() const {
    switch (kind_) {
        case Kind::open: return "open";
        case Kind::link: return "link";
        case Kind::members: return "members";
    }
    return "open";
}

std::string Reach::row() const {
    if (kind_ == Kind::open) return "open";
    return std::string(word()) + ":" + std::to_string(generation_);
}

std::string Reach::row_with(std::optional<std::string_view> secret) const {
    if (kind_ == Kind::open || !secret) return row();
    return row() + ":" + std::string(*secret);
}

Result<Reach> Reach::named(std::string_view word, std::optional<Reach> previous, Rotate rotate) {
    Kind kind;
    if (word == "open") return Reach::open();
    if (word == "link") kind = Kind::link;
    else if (word == "members") kind = Kind::members;
    else
        return fail(ErrorKind::invalid,
                    "a published thing reaches open, link or members, not " + to_compact(json(std::string(word))));
    std::uint32_t base = 1;
    // The number carries over between link and members: members after link:4 is members:4 when
    // kept and members:5 when renewed. After nothing or open, a renewal gives 2.
    if (previous && previous->kind_ != Kind::open) base = previous->generation_ == 0 ? 1 : previous->generation_;
    // A generation read from another device's row may already be the
    // largest: renewing stays there rather than wrap to 0, which is no mark
    // at all. The renewed link still gets a fresh key.
    if (rotate == Rotate::renew && base < std::numeric_limits<std::uint32_t>::max()) ++base;
    return Reach(kind, base);
}

std::string Reach::debug() const {
    switch (kind_) {
        case Kind::open: return "Open";
        case Kind::link: return "Link(" + std::to_string(generation_) + ")";
        case Kind::members: return "Members(" + std::to_string(generation_) + ")";
    }
    return "Open";
}

std::ostream& operator<<(std::ostream& out, const Reach& reach) { return out << reach.debug(); }

Result<void> check_publish(std::string_view text) {
    if (!Reach::parse_mark(text)) return fail(ErrorKind::invalid, "a published thing reaches open, link:<n> or members:<n>");
    return {};
}

}  // namespace tarnwick::space
