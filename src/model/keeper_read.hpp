#pragma once
// What the keeper's record readers share: their one voice and the field
// kinds that `JsonFields` leaves to its callers (optional flags, numbers and
// lists, where null reads as unset, and the words of a small enumeration).
// Used only by the keeper's sources.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fields.hpp"

namespace tarnwick::keeper::detail {

// Nobody shows these sentences to the person; they say what was wrong for a
// log or a test.
const Voice& voice();

Result<void> read_optional(const JsonFields& r, std::string_view key, std::optional<bool>& out);
Result<void> read_optional(const JsonFields& r, std::string_view key, std::optional<std::vector<std::string>>& out);

template <std::unsigned_integral U>
Result<void> read_optional(const JsonFields& r, std::string_view key, std::optional<U>& out) {
    const json* v = r.find(key);
    if (!v || v->is_null()) return {};
    out = static_cast<U>(TRY(r.number(*v, r.name(key), std::numeric_limits<U>::max())));
    return {};
}

// The position of a word among `words`: a JSON string holding exactly one of
// them, or an object whose only member is a word with the value null. Any
// other text is refused naming the text and the words.
Result<std::size_t> read_word(const json& value, std::span<const std::string_view> words);

}  // namespace tarnwick::keeper::detail
