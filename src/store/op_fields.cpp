/*
 * Assembles an op from JSON members given one at a time, and finds the raw text of members in JSON
 * that a parser has already accepted. A reader maps each name with `field_of`, passes named
 * members to `known` and the rest to `extra`, then calls `finish`, which checks for required
 * fields and renders the extras. The scanners only track strings, brackets and separators, so they
 * rely on that earlier parse for validity. Texts are kept as views throughout, so the source text
 * must outlive the result.
 */
#include "store/op_fields.hpp"

#include <algorithm>
#include <array>

namespace tarnwick::store {
namespace {

// Indexed by the number of a `Field`, so the order must match the enum; `Field::none` has no
// entry.
constexpr std::array<std::string_view, 9> k_names = {"seq", "hlc", "writer", "key", "value", "by", "oseq", "sig", "dlg"};

constexpr std::string_view k_expect_u64 = "u64";
constexpr std::string_view k_expect_text = "a string";
constexpr std::string_view k_expect_optional = "a string or null";

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::object: return "map";
        case Kind::array: return "sequence";
        case Kind::string: return "string";
        case Kind::unsigned_int: return "integer";
        case Kind::negative_int: return "negative integer";
        case Kind::floating: return "floating point";
        case Kind::boolean: return "boolean";
        case Kind::null: return "null";
    }
    return "value";
}

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_white(std::string_view s, std::size_t i) {
    while (i < s.size() && white(s[i])) ++i;
    return i;
}

// Past the end of the string that starts at `i` (its opening quote).
std::size_t skip_string(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        // Steps over the escaped character too, so `\"` does not end the string and `\\"` does.
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// Past the end of the value that starts at `i`.
std::size_t skip_value(std::string_view s, std::size_t i) {
    if (i >= s.size()) return std::string_view::npos;
    if (s[i] == '"') return skip_string(s, i);
    if (s[i] == '{' || s[i] == '[') {
        // One count serves both bracket kinds, which is enough for text already known to be
        // balanced. In `[{"a":"]"}]` it goes 1, 2, 1, 0; the bracket inside the string is skipped
        // with its string.
        std::size_t depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                // An unterminated string gives npos, which ends the loop and so returns npos
                // below.
                i = skip_string(s, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return std::string_view::npos;
    }
    while (i < s.size() && !white(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    // A number, `true`, `false` or `null` has no closing mark: it runs up to white space, a comma,
    // a closing bracket or the end of the text.
    return i;
}

// The values of `{...}` or `[...]` at `open`; object members skip their
// names first.
std::vector<std::string_view> inner_texts(std::string_view s, char open, char close, bool named) {
    std::vector<std::string_view> out;
    std::size_t i = skip_white(s, 0);
    if (i >= s.size() || s[i] != open) return {};
    i = skip_white(s, i + 1);
    // An empty object or array gives the same empty list as a text of the wrong shape.
    if (i < s.size() && s[i] == close) return out;
    while (i < s.size()) {
        if (named) {
            if (s[i] != '"') return {};
            i = skip_white(s, skip_string(s, i));
            if (i >= s.size() || s[i] != ':') return {};
            i = skip_white(s, i + 1);
        }
        const std::size_t end = skip_value(s, i);
        if (end == std::string_view::npos || end > s.size()) return {};
        out.push_back(s.substr(i, end - i));
        i = skip_white(s, end);
        if (i < s.size() && s[i] == ',') {
            i = skip_white(s, i + 1);
            continue;
        }
        if (i < s.size() && s[i] == close) return out;
        // A failure drops the values gathered so far, so callers never pair members with a partial
        // list.
        return {};
    }
    return {};
}

}  // namespace

Field field_of(std::string_view name) {
    // Dispatch on length first: this runs for every member of every line.
    switch (name.size()) {
        case 2: return name == "by" ? Field::by : Field::none;
        case 3:
            if (name == "seq") return Field::seq;
            if (name == "hlc") return Field::hlc;
            if (name == "key") return Field::key;
            if (name == "sig") return Field::sig;
            if (name == "dlg") return Field::dlg;
            return Field::none;
        case 4: return name == "oseq" ? Field::oseq : Field::none;
        case 5: return name == "value" ? Field::value : Field::none;
        case 6: return name == "writer" ? Field::writer : Field::none;
        default: return Field::none;
    }
}

OpReadError type_error(Kind kind, std::string_view expected) {
    return OpReadError{std::string("invalid type: ") + kind_name(kind) + ", expected " + std::string(expected)};
}

std::expected<void, OpReadError> FieldRules::known(Field f, Kind kind, std::uint64_t number, std::string_view text) {
    // One bit per field: `seq` is 1, `hlc` 2, `dlg` 256. `f` must not be `Field::none`, which
    // would index past `k_names`.
    const unsigned bit = 1u << static_cast<unsigned>(f);
    if (seen_ & bit)
        return std::unexpected(OpReadError{"duplicate field `" + std::string(k_names[static_cast<unsigned>(f)]) + "`"});
    // Marked whatever the value is, so a null followed by a text for the same name is still a
    // duplicate.
    seen_ |= bit;
    switch (f) {
        case Field::seq:
        case Field::hlc:
        case Field::oseq:
            // `number` has meaning for this kind only; -1, 1.0 and null are all refused here.
            if (kind != Kind::unsigned_int) return std::unexpected(type_error(kind, k_expect_u64));
            (f == Field::seq ? op_.seq : f == Field::hlc ? op_.hlc : op_.oseq) = number;
            return {};
        case Field::writer:
        case Field::key:
        case Field::by:
            if (kind != Kind::string) return std::unexpected(type_error(kind, k_expect_text));
            (f == Field::writer ? op_.writer : f == Field::key ? op_.key : op_.by) = text;
            return {};
        default: {
            auto& slot = f == Field::value ? op_.value : f == Field::sig ? op_.sig : op_.dlg;
            if (kind == Kind::null) {
                // Null reads the same as an absent member, so a null `value` makes the op a
                // deletion, while an empty string sets the key to empty text.
                slot.reset();
                return {};
            }
            if (kind != Kind::string) return std::unexpected(type_error(kind, k_expect_optional));
            slot = text;
            return {};
        }
    }
}

void FieldRules::extra(std::string name, std::string_view json_text) { extras_.emplace_back(std::move(name), json_text); }

std::expected<OpRef, OpReadError> FieldRules::finish(std::string& scratch) {
    // Checked in this order, so an op lacking both `seq` and `key` reports `seq`. `by` and `oseq`
    // may be absent and then stay empty and 0.
    for (Field f : {Field::seq, Field::hlc, Field::writer, Field::key})
        if (!(seen_ & (1u << static_cast<unsigned>(f))))
            return std::unexpected(OpReadError{"missing field `" + std::string(k_names[static_cast<unsigned>(f)]) + "`"});
    if (!extras_.empty()) {
        // Moves the extras out, so `finish` is for one call per object. The returned op views
        // `scratch`, which must stay alive and unchanged while that view is used.
        scratch = render_extras(std::move(extras_));
        op_.extra = scratch;
    }
    return op_;
}

std::string render_extras(std::vector<std::pair<std::string, std::string_view>> members) {
    // Later members replace earlier ones of the same name.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // The stable sort leaves equal names in arrival order, so the last of a run is the latest:
        // b=1, a=2, b=3 gives `,"a":2,"b":3`.
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        out.push_back(',');
        append_json_string(out, members[i].first);
        out.push_back(':');
        // Copied byte for byte, so a number such as 1.50 keeps its spelling; only the name is
        // escaped anew.
        out.append(members[i].second);
    }
    return out;
}

std::vector<std::pair<std::string, std::string_view>> extra_members(std::string_view extra) {
    std::vector<std::pair<std::string, std::string_view>> out;
    std::size_t i = 0;
    while (i < extra.size() && extra[i] == ',') {
        const std::size_t name_end = skip_string(extra, i + 1);
        if (name_end == std::string_view::npos || name_end >= extra.size() || extra[name_end] != ':') break;
        // The slice still has its quotes, so parsing it as JSON undoes the escapes in the name.
        auto name = parse_json(extra.substr(i + 1, name_end - i - 1));
        const std::size_t value_end = skip_value(extra, name_end + 1);
        // Malformed text ends the walk, and the pairs read before it are still returned.
        if (!name || !name->is_string() || value_end == std::string_view::npos) break;
        out.emplace_back(name->get<std::string>(), extra.substr(name_end + 1, value_end - name_end - 1));
        i = value_end;
    }
    return out;
}

// Duplicates are kept, so position i here is the i-th member in the document, which is how the
// readers match the two.
std::vector<std::string_view> member_texts(std::string_view object) { return inner_texts(object, '{', '}', true); }

std::vector<std::string_view> element_texts(std::string_view array) { return inner_texts(array, '[', ']', false); }

}  // namespace tarnwick::store
