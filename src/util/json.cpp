#include "util/json.hpp"

#include <array>

#include "util/utf8.hpp"

#include <set>
#include <vector>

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

void append_json_string(std::string& out, std::string_view utf8) {
    static constexpr char k_hex[] = "0123456789abcdef";
    static constexpr auto k_plain = [] {
        std::array<bool, 256> plain{};
        for (std::size_t c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
        return plain;
    }();
    out.push_back('"');
    std::size_t run = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = bytes[i];
        if (k_plain[c]) [[likely]]
            continue;
        out.append(utf8.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(k_hex[c >> 4]);
                out.push_back(k_hex[c & 0xf]);
        }
    }
    out.append(utf8.data() + run, utf8.size() - run);
    out.push_back('"');
}

}  // namespace tarnwick
