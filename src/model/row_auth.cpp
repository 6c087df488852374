/*
 * Decides from key and table names alone which rung may write a row and which author a row names.
 */
#include "model/row_auth.hpp"

namespace tarnwick::roles {
namespace {

std::string_view before_slash(std::string_view row) {
    const auto slash = row.find('/');
    // Empty rather than none: the table is of the asked kind, but its row names nobody.
    return slash == std::string_view::npos ? std::string_view{} : row.substr(0, slash);
}

}  // namespace

bool may_write_row(std::string_view key, std::optional<Role> role) {
    if (!role) return false;
    if (key.starts_with("door/") || key.starts_with("session/") || key.starts_with("allow/")) return true;
    // The first matching test decides, so this one must precede the last: "publish/record" would
    // otherwise fall to the collaborator rule like other publish rows.
    if (key.starts_with("me/") || key.starts_with("host/") || key == "publish/record") return *role == Role::owner;
    if (key.starts_with(k_member_prefix) || key == "settings/requests") return *role >= Role::admin;
    return *role >= Role::collaborator;
}

std::optional<std::string_view> chat_row_author(std::string_view table, std::string_view row) {
    if (!table.ends_with(k_chat_suffix)) return std::nullopt;
    for (std::string_view prefix : {std::string_view("got/"), std::string_view("read/")})
        if (row.starts_with(prefix)) return row.substr(prefix.size());
    return before_slash(row);
}

std::optional<std::string_view> signed_row_author(std::string_view table, std::string_view row) {
    if (!table.ends_with(k_signed_suffix)) return std::nullopt;
    return before_slash(row);
}

}  // namespace tarnwick::roles
