#pragma once
// How far a published file, folder or frame session reaches: the reach mark
// that is the value of every "publish/files/<path>" and
// "publish/frames/<id>" row. A mark is "open" (anyone), "link:<n>" (whoever
// holds the thing's link of generation n) or "members:<n>" (the space's
// members, generation n), optionally followed by ":" and the secret: the
// capability key of the thing's link in its fragment form.
//
// Marks come from rows other devices wrote, so the reader takes only these
// forms and answers anything else with "not a mark". Pure values and
// functions; no state.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick::space {

struct ReachMark;

class Reach {
public:
    // (Named apart from `space::Link`, the value of a linked folder's row.)
    enum class Kind : std::uint8_t { open, link, members };
    // Whether `named` moves a link or members reach on to a new generation.
    enum class Rotate { keep, renew };

    static Reach open() { return Reach(Kind::open, 0); }
    // A generation is never 0: 0 is taken as 1.
    static Reach link(std::uint32_t generation) { return Reach(Kind::link, generation == 0 ? 1 : generation); }
    static Reach members(std::uint32_t generation) { return Reach(Kind::members, generation == 0 ? 1 : generation); }

    Kind kind() const { return kind_; }
    // 0 for an open reach.
    std::uint32_t generation() const { return generation_; }

    // The reach and secret of a mark, or none when the text is not a mark.
    static std::optional<ReachMark> parse_mark(std::string_view text);
    // The reach of a mark, its secret dropped.
    static std::optional<Reach> parse(std::string_view text);

    // "open", "link:<n>" or "members:<n>".
    std::string row() const;
    // The row text with ":" and the secret after it; an open reach, or no
    // secret, gives the bare row text.
    std::string row_with(std::optional<std::string_view> secret) const;

    // The reach a person's word asks for, from the thing's previous reach:
    // "open", "link" or "members" exactly. A link or members reach keeps the
    // previous generation (1 after nothing or open), one more when renewed;
    // any other word is refused with "a published thing reaches open, link
    // or members, not " and the word quoted.
    static Result<Reach> named(std::string_view word, std::optional<Reach> previous, Rotate rotate);

    // "open", "link" or "members": the word a listing entry shows.
    const char* word() const;
    // "Open", "Link(<n>)" or "Members(<n>)".
    std::string debug() const;

    bool operator==(const Reach&) const = default;

private:
    Reach(Kind kind, std::uint32_t generation) : kind_(kind), generation_(generation) {}

    Kind kind_;
    std::uint32_t generation_;
};

struct ReachMark {
    Reach reach;
    std::optional<std::string> secret;  // never empty when present

    bool operator==(const ReachMark&) const = default;
};

// Writes the debug form.
std::ostream& operator<<(std::ostream& out, const Reach& reach);

// Whether a text may be written as a publish row's value: success when it is
// a mark, with or without a secret, else "a published thing reaches open,
// link:<n> or members:<n>".
Result<void> check_publish(std::string_view text);

}  // namespace tarnwick::space
