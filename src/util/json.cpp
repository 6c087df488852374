#include "util/json.hpp"

#include <set>
#include <vector>

namespace tarnwick {
namespace {

template <class J>
Result<J> parse_with_duplicate_check(std::string_view text) {
    if (auto problem = json_text_problem(text); !problem.empty()) return fail(ErrorKind::invalid, problem);
    // One set of member names per open object; the parser's callback sees
    // every key in document order.
    std::vector<std::set<std::string>> open;
    std::string duplicate;
    auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, J& parsed) -> bool {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start: open.emplace_back(); break;
            case E::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case E::key:
                if (!open.empty() && !open.back().insert(parsed.template get<std::string>()).second &&
                    duplicate.empty())
                    duplicate = parsed.template get<std::string>();
                break;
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

Result<json> parse_json_strict(std::string_view text) { return parse_with_duplicate_check<json>(text); }

Result<ordered_json> parse_ordered_json_strict(std::string_view text) {
    return parse_with_duplicate_check<ordered_json>(text);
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
