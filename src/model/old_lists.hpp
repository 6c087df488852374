#pragma once
// The lists older versions of the daemon kept in the vault ("book",
// "following", the invitation and people lists) and in the profile's
// "followers.json", read for their one take-over into own rows, and the
// row values the take-over writes for them. A missing store (no text)
// reads as an empty list. Plain values and pure functions; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/roles.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::me {

inline constexpr std::string_view k_followers_file = "followers.json";

// "book": an array of contacts; one bad entry refuses the list.
Result<std::vector<roles::Contact>> old_book(std::optional<std::string_view> text);
// "following": an object of identity to an unsigned 64-bit number.
Result<std::map<std::string, std::uint64_t>> old_following(std::optional<std::string_view> text);
// An id-member list: an object of key to any JSON value.
Result<std::map<std::string, json>> old_map(std::optional<std::string_view> text);
// An exact-key list, each item as compact JSON text in its stored member
// order (its row holds it unchanged).
Result<std::map<std::string, std::string>> old_exact_map(std::optional<std::string_view> text);
// "followers.json": an object of identity to [first, last], both unsigned
// 64-bit numbers.
Result<std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>> old_followers(std::string_view text);

// An item of an id-member list as its row holds it: the object with
// `member` set to `key` (replacing one of that name); a null item becomes
// an object of that member alone. An item of any other type gives none.
std::optional<json> listed_item(const json& item, std::string_view member, std::string_view key);

// The values of the people rows: {"did", "name"}, {"did", "since"} and
// {"did", "first", "last"}.
json contact_value(const roles::Contact& contact);
json follow_value(std::string_view did, std::uint64_t since);
json follower_value(std::string_view did, std::uint64_t first, std::uint64_t last);

// Whether one of `values` is an object whose `member` is the text `id`.
bool has_member(const std::vector<json>& values, std::string_view member, std::string_view id);

}  // namespace tarnwick::me
