#pragma once
// JSON helpers shared by every area. Records that are signed or logged are
// written in their declared field order with nlohmann::ordered_json and the
// compact form below; readers that must refuse a member named twice use
// parse_json_strict.

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick {

// Deepest nesting of arrays and objects any reader here accepts. Writing
// and comparing JSON values recurses, so unbounded nesting from outside
// would overflow the stack; no record of ours comes near this.
inline constexpr std::size_t k_max_json_depth = 256;

// A cheap pre-check for every reader of outside JSON: refuses a raw NUL
// byte (never valid JSON, and the parser would stop at it and ignore what
// follows) and nesting deeper than k_max_json_depth. Gives the refusal's
// text, or an empty string when the text may be parsed.
std::string json_text_problem(std::string_view text);

// Parses one JSON text. A member named twice in an object is refused with
// "duplicate field `<name>`"; malformed text with "invalid JSON: <reason>".
// The objects at `map_fields` are maps rather than records: there the later
// entry of a key wins. A map field is named by the keys that lead to it from
// the top, joined by '.', where '*' stands for any key or list position
// ("seats", "spaces.*.notes").
Result<json> parse_json_strict(std::string_view text, std::span<const std::string_view> map_fields = {});
Result<ordered_json> parse_ordered_json_strict(std::string_view text,
                                               std::span<const std::string_view> map_fields = {});

// Parses one JSON text; a repeated member keeps its last value.
Result<json> parse_json(std::string_view text);

// Compact JSON: no white space, members in the value's order, minimal
// escapes (\b \t \n \f \r, other controls as \u00xx), non-ASCII as raw UTF-8.
std::string to_compact(const json& value);
std::string to_compact(const ordered_json& value);

// Appends `utf8` as a JSON string exactly as `to_compact` writes it: quotes,
// backslashes and controls escaped, the rest raw. For answers written as
// text rather than through a tree; the caller has checked the text is
// UTF-8 (the tree's writer replaces bad bytes, this one would pass them).
void append_json_string(std::string& out, std::string_view utf8);
// Appends any text as a JSON string exactly as the tree's writer does with
// bad bytes replaced (`to_compact`, `to_pretty`): a text with nothing to
// escape or replace as it is, any other through the library.
void append_json_string_replacing(std::string& out, std::string_view text);

// What one look at a text tells its JSON writer: the bytes that escaping
// adds as append_json_string writes it (one for each quote, backslash and
// control with a short form, \b \t \n \f \r; five for each other control),
// and how many of its first bytes are ASCII, so that a reader that must
// also check the text is UTF-8 checks only what follows.
struct JsonEscapes {
    std::size_t growth = 0;
    std::size_t ascii = 0;
};
JsonEscapes json_escapes(std::string_view text);
// Writes `utf8` escaped as append_json_string does, without the quotes, at
// `to`, which has room for utf8.size() + json_escapes(utf8).growth bytes and
// does not overlap it; gives the end of what was written.
char* write_json_escaped(char* to, std::string_view utf8);

// Two-space indented form, for records written whole.
std::string to_pretty(const json& value);
std::string to_pretty(const ordered_json& value);
// `to_pretty`'s text when every text in the value is UTF-8; none where it
// would replace some.
std::optional<std::string> to_pretty_whole(const ordered_json& value);

}  // namespace tarnwick
