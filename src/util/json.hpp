#pragma once
// JSON helpers shared by every area. Records that are signed or logged are
// written in their declared field order with nlohmann::ordered_json and the
// compact form below; readers that must refuse a member named twice use
// parse_json_strict.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Parses one JSON text. Any member named twice in any object is refused with
// "duplicate field `<name>`"; malformed text with "invalid JSON: <reason>".
Result<json> parse_json_strict(std::string_view text);
Result<ordered_json> parse_ordered_json_strict(std::string_view text);

// Parses one JSON text; a repeated member keeps its last value.
Result<json> parse_json(std::string_view text);

// Compact JSON: no white space, members in the value's order, minimal
// escapes (\b \t \n \f \r, other controls as \u00xx), non-ASCII as raw UTF-8.
std::string to_compact(const json& value);
std::string to_compact(const ordered_json& value);

// Two-space indented form, for records written whole.
std::string to_pretty(const json& value);
std::string to_pretty(const ordered_json& value);

}  // namespace tarnwick
