#pragma once
// Which role may write which row key, and who the author of a table row is.
// The rules here look at keys and names alone; the authorisation of a whole
// operation (its writer, signature and value) reads ops and lives above the
// store (rows/row_auth.hpp).
//
// Pure functions of their arguments: no state, no locks, any thread.

#include <optional>
#include <string_view>

#include "model/roles.hpp"

namespace tarnwick::roles {

inline constexpr std::string_view k_chat_suffix = ".chat";
inline constexpr std::string_view k_signed_suffix = ".signed";

// Whether a writer on that rung (none: off the roster) may write the key:
// nobody without a role; any role its own door, session and allow rows;
// owners alone rows under "me/" and "host/" and the row "publish/record";
// managers and owners member rows and "settings/requests"; editors and
// above everything else, reserved or not.
bool may_write_row(std::string_view key, std::optional<Role> role);

// The author a chat table's row names (a bare user address): for
// "got/<author>" and "read/<author>" what follows the prefix, for any other
// row the text before its first "/" (empty without one). None when the
// table is no chat table (its name does not end ".chat").
std::optional<std::string_view> chat_row_author(std::string_view table, std::string_view row);

// The author a signed table's row names: the text before its first "/"
// (empty without one). None when the table's name does not end ".signed".
std::optional<std::string_view> signed_row_author(std::string_view table, std::string_view row);

}  // namespace tarnwick::roles
