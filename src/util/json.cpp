#include "util/json.hpp"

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

template <class J>
Result<J> parse_with_duplicate_check(std::string_view text, std::span<const std::string_view> map_fields) {
    if (auto problem = json_text_problem(text); !problem.empty()) return fail(ErrorKind::invalid, problem);
    // One entry per open object or list; the parser's callback sees every key
    // in document order.
    struct Open {
        bool object = false;
        bool later_wins = false;
        std::string key;  // the last key seen, which names the next value
        std::set<std::string> keys;
    };
    std::vector<Open> open;
    std::vector<std::string> path;  // below the top: one entry per open container
    std::string duplicate;
    auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, J& parsed) -> bool {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start: {
                if (!open.empty()) path.push_back(open.back().object ? open.back().key : "*");
                const bool object = event == E::object_start;
                open.push_back(Open{object, object && !map_fields.empty() && is_map_field(path, map_fields), {}, {}});
                break;
            }
            case E::object_end:
            case E::array_end:
                if (!open.empty()) open.pop_back();
                if (!path.empty()) path.pop_back();
                break;
            case E::key: {
                if (open.empty()) break;
                Open& object = open.back();
                object.key = parsed.template get<std::string>();
                if (!object.later_wins && !object.keys.insert(object.key).second && duplicate.empty())
                    duplicate = object.key;
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        J value = J::parse(text.begin(), text.end(), callback, true);
        if (!duplicate.empty()) return fail(ErrorKind::invalid, "duplicate field `" + duplicate + "`");
        return value;
    } catch (const nlohmann::json::exception& e) {
        if (!duplicate.empty()) return fail(ErrorKind::invalid, "duplicate field `" + duplicate + "`");
        return fail(ErrorKind::invalid, std::string("invalid JSON: ") + e.what());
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

}  // namespace tarnwick
