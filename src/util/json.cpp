#include "util/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <set>
#include <vector>

#include "util/utf8.hpp"

namespace tarnwick {
namespace {

// Whether the container at `path` (one key, or "*" for a list position, per
// level below the top) is one of the map fields.
bool is_map_field(const std::vector<std::string>& path, std::span<const std::string_view> map_fields) {
    for (std::string_view field : map_fields) {
        std::size_t level = 0;
        bool same = true;
        while (same && !field.empty()) {
            const auto dot = field.find('.');
            const std::string_view part = field.substr(0, dot);
            same = level < path.size() && (part == "*" || part == path[level]);
            ++level;
            field = dot == std::string_view::npos ? std::string_view{} : field.substr(dot + 1);
        }
        if (same && level == path.size()) return true;
    }
    return false;
}

// The DOM builder with a check of every object's keys. A SAX handler of
// its own rather than the parser's callback: the callback form scans the
// enclosing object at the end of every object, quadratic in a map of
// objects (a state file's thousands of `seen` entries).
template <class J>
class StrictDom : public nlohmann::detail::json_sax_dom_parser<J> {
    using Base = nlohmann::detail::json_sax_dom_parser<J>;

public:
    StrictDom(J& result, std::span<const std::string_view> map_fields) : Base(result, true), map_fields_(map_fields) {}

    bool start_object(std::size_t len) {
        opened(true);
        return Base::start_object(len);
    }
    bool start_array(std::size_t len) {
        opened(false);
        return Base::start_array(len);
    }
    bool end_object() {
        closed();
        return Base::end_object();
    }
    bool end_array() {
        closed();
        return Base::end_array();
    }
    bool key(typename J::string_t& name) {
        if (!open_.empty()) {
            Open& object = open_.back();
            object.key = name;
            if (!object.later_wins && !object.keys.insert(object.key).second && duplicate.empty())
                duplicate = object.key;
        }
        return Base::key(name);
    }

    std::string duplicate;

private:
    // One entry per open object or list.
    struct Open {
        bool object = false;
        bool later_wins = false;
        std::string key;  // the last key seen, which names the next value
        std::set<std::string> keys;
    };

    void opened(bool object) {
        if (!open_.empty()) path_.push_back(open_.back().object ? open_.back().key : "*");
        open_.push_back(Open{object, object && !map_fields_.empty() && is_map_field(path_, map_fields_), {}, {}});
    }
    void closed() {
        if (!open_.empty()) open_.pop_back();
        if (!path_.empty()) path_.pop_back();
    }

    std::span<const std::string_view> map_fields_;
    std::vector<Open> open_;
    std::vector<std::string> path_;  // below the top: one entry per open container
};

template <class J>
Result<J> parse_with_duplicate_check(std::string_view text, std::span<const std::string_view> map_fields) {
    if (auto problem = json_text_problem(text); !problem.empty()) return fail(ErrorKind::invalid, problem);
    J value;
    StrictDom<J> dom(value, map_fields);
    try {
        J::sax_parse(text.begin(), text.end(), &dom, nlohmann::json::input_format_t::json, true);
        if (!dom.duplicate.empty()) return fail(ErrorKind::invalid, "duplicate field `" + dom.duplicate + "`");
        return value;
    } catch (const nlohmann::json::exception& e) {
        if (!dom.duplicate.empty()) return fail(ErrorKind::invalid, "duplicate field `" + dom.duplicate + "`");
        // The reader's text quotes what it last read, which may be any bytes.
        return fail(ErrorKind::invalid, "invalid JSON: " + utf8_replace_bad_bytes(e.what()));
    }
}

}  // namespace

std::string json_text_problem(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (c == '\0') return "invalid JSON: a NUL byte in the text";
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > k_max_json_depth) return "invalid JSON: nested too deeply";
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return {};
}

Result<json> parse_json_strict(std::string_view text, std::span<const std::string_view> map_fields) {
    return parse_with_duplicate_check<json>(text, map_fields);
}

Result<ordered_json> parse_ordered_json_strict(std::string_view text, std::span<const std::string_view> map_fields) {
    return parse_with_duplicate_check<ordered_json>(text, map_fields);
}

Result<json> parse_json(std::string_view text) {
    if (auto problem = json_text_problem(text); !problem.empty()) return fail(ErrorKind::invalid, problem);
    auto value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return fail(ErrorKind::invalid, "invalid JSON");
    return value;
}

std::string to_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string to_compact(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string to_pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::string to_pretty(const ordered_json& value) {
    return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<std::string> to_pretty_whole(const ordered_json& value) {
    try {
        return value.dump(2, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error&) {
        return std::nullopt;
    }
}

namespace {

// Escaping: every byte below 0x20, the quote and the backslash; the rest,
// UTF-8 included, is written as it is. Texts are mostly plain, so both the
// count and the writer step over 16 plain bytes at once where the CPU has
// SSE2 (every x86-64 does) and take the bytes one by one elsewhere.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// What one byte that needs escaping adds: one for the two-character forms,
// five for \u00xx.
constexpr std::size_t growth_of(unsigned char c) {
    return c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' ? 1 : 5;
}

char* put_escape(char* to, unsigned char c) {
    static constexpr char k_hex[] = "0123456789abcdef";
    *to++ = '\\';
    switch (c) {
        case '"': *to++ = '"'; break;
        case '\\': *to++ = '\\'; break;
        case '\b': *to++ = 'b'; break;
        case '\t': *to++ = 't'; break;
        case '\n': *to++ = 'n'; break;
        case '\f': *to++ = 'f'; break;
        case '\r': *to++ = 'r'; break;
        default:
            *to++ = 'u';
            *to++ = '0';
            *to++ = '0';
            *to++ = k_hex[c >> 4];
            *to++ = k_hex[c & 0xf];
    }
    return to;
}

#if defined(__SSE2__)
// The bytes of a block of 16 that need escaping, as a bit mask (bit i for
// byte i), and, in `controls`, those of them below 0x20.
inline unsigned escapes_in(__m128i block, __m128i& controls) {
    controls = _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(controls, marks)));
}
#endif

}  // namespace

JsonEscapes json_escapes(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    JsonEscapes out{0, n};
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; n - i >= 16; i += 16) {
        __m128i controls;
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        if (out.ascii == n)
            if (const auto high = static_cast<unsigned>(_mm_movemask_epi8(block)); high != 0)
                out.ascii = i + static_cast<std::size_t>(__builtin_ctz(high));
        const unsigned mask = escapes_in(block, controls);
        if (mask == 0) [[likely]]
            continue;
        // Controls without a short form take four bytes more than the rest.
        const __m128i short_forms = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\b')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\f'))),
            _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8('\b')), _mm_cmplt_epi8(block, _mm_set1_epi8('\v'))));
        const __m128i r = _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'));
        const auto longs =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(_mm_or_si128(short_forms, r), controls)));
        out.growth += static_cast<std::size_t>(__builtin_popcount(mask)) +
                      4 * static_cast<std::size_t>(__builtin_popcount(longs));
    }
#endif
    for (; i < n; ++i) {
        if (out.ascii == n && bytes[i] >= 0x80) out.ascii = i;
        if (needs_escape(bytes[i])) out.growth += growth_of(bytes[i]);
    }
    return out;
}

char* write_json_escaped(char* to, std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    // A whole block is stored even when it holds an escape: what follows
    // the escape is written again over it, and the room left at `to` is at
    // least what is left of the text, so the store stays inside.
    while (n - i >= 16) {
        __m128i controls;
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const unsigned mask = escapes_in(block, controls);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block);
        if (mask == 0) [[likely]] {
            to += 16;
            i += 16;
            continue;
        }
        const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
        to = put_escape(to + plain, bytes[i + plain]);
        i += plain + 1;
    }
#endif
    for (; i < n; ++i) {
        if (needs_escape(bytes[i]))
            to = put_escape(to, bytes[i]);
        else
            *to++ = static_cast<char>(bytes[i]);
    }
    return to;
}

namespace {

// `utf8` between quotes, escaped; `growth` is what its escapes add.
void append_escaped(std::string& out, std::string_view utf8, std::size_t growth) {
    const std::size_t at = out.size();
    const std::size_t size = utf8.size() + growth + 2;
    // The size given to the callback is not used: g++ 12's library passes
    // the capacity it grew to there, not the size asked for.
    out.resize_and_overwrite(at + size, [&](char* bytes, std::size_t) {
        bytes[at] = '"';
        char* end = write_json_escaped(bytes + at + 1, utf8);
        *end = '"';
        return at + size;
    });
}

}  // namespace

void append_json_string_replacing(std::string& out, std::string_view text) {
    const JsonEscapes escapes = json_escapes(text);
    if (escapes.ascii == text.size() || utf8_valid(text.substr(escapes.ascii))) {
        append_escaped(out, text, escapes.growth);
        return;
    }
    // Bytes that are no UTF-8: replaced as the library's writer replaces them.
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view utf8) { append_escaped(out, utf8, json_escapes(utf8).growth); }

}  // namespace tarnwick
