#pragma once
// The record line grammar shared by head lines, executor lines and the
// person record: fields "key=value" separated by ";", values escaped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::hail::record {

// (key, unescaped value) in line order; empty fields skipped.
using Fields = std::vector<std::pair<std::string, std::string>>;

Fields parse_fields(std::string_view line);
// The value of the first field with the key.
std::optional<std::string> field(const Fields& fields, std::string_view key);
// "%" to "%25", then ";" to "%3B".
std::string esc(std::string_view value);
// "%3B" to ";", then "%25" to "%".
std::string unesc(std::string_view value);

// One or more decimal digits with an optional leading "+", within the type's range.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max);

}  // namespace tarnwick::hail::record
