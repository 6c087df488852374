#pragma once
// Reading a request's JSON body or query as the framework would: 415 for a
// content type that is not JSON, 400 for text that is not one JSON value
// (a repeated key included), 422 for a field that is missing or of the
// wrong type. Pure.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

std::expected<json, Response> json_body(const Request& request);
// The text member `name` of a JSON object body.
std::expected<std::string, Response> text_field(const json& body, std::string_view name);

// The value of the first `name=` in a query, percent-decoded; none when
// absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// A non-negative whole number: digits only, fitting 64 bits.
std::optional<std::uint64_t> whole_number(std::string_view text);

// ---- Query readers ----

// The values of the named keys of a query, percent-decoded ('+' a space),
// by key; keys not named are ignored, and a named key that is absent has
// no entry. 400 for a named key given twice, or a value that does not
// decode to UTF-8 text.
using QueryValues = std::map<std::string, std::string, std::less<>>;
std::expected<QueryValues, Response> query_once(std::string_view query, std::span<const std::string_view> names);

}  // namespace tarnwick::web
