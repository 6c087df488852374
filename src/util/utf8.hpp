#pragma once
// UTF-8 by code point. std::string holds bytes; where a text must be
// well-formed UTF-8 (names counted in characters, JSON output, key rules)
// these helpers decide.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values beyond U+10FFFF).
bool utf8_valid(std::string_view text);

// The Unicode scalar values of well-formed UTF-8, or none.
std::optional<std::u32string> utf8_decode(std::string_view text);

// The UTF-8 bytes of one scalar value (U+FFFD for a surrogate or a value
// beyond U+10FFFF).
std::string utf8_encode(char32_t c);

// The text with each maximal ill-formed part replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Length of the well-formed sequence at `at` (1 to 4), or 0 when the bytes
// there do not form one; `code_point` receives the decoded value.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point);

// The same as utf8_valid.
bool is_utf8(std::string_view text);

// Each byte that does not begin a well-formed sequence becomes U+FFFD.
std::string utf8_replace_invalid(std::string_view text);

}  // namespace tarnwick
