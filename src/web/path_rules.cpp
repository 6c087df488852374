/*
 * Decides whether a grant may use a method on a path below the owner API prefix. A raw path is cut
 * at its slashes, each segment is percent-decoded, and the result is compared with fixed pattern
 * lists; the caller's grant then says which list counts and whether a hit opens or closes the
 * path. Decoding comes after the split, so an escaped slash stays inside its segment. Nothing here
 * keeps mutable state, so calls may come in any order.
 */
#include "web/path_rules.hpp"

#include <optional>
#include <string>
#include <vector>

#include "util/utf8.hpp"
#include "web/router.hpp"

namespace tarnwick::web {
namespace {

// Tested before the grant is looked at in detail, so a hit here refuses `manage`, `home` and
// `agent` alike, reads included.
constexpr std::string_view k_vault_only_list[] = {
    "seal",   "seal/**",  "restore", "pair/browser", "pair/take", "agents/install", "pick/**",
    "reveal", "logs", "profiles/**", "backups/*/restore_profile", "debug/**", "remote_room/on", "os_notifications",
};

// A list of permissions: a path that is added to the API stays read-only for `home` until a
// pattern here covers it.
constexpr std::string_view k_home_writes_list[] = {
    "spaces",
    "spaces/*",
    "spaces/*/online",
    "spaces/*/entries",
    "spaces/*/entries/*",
    "spaces/*/files/*",
    "spaces/*/files/**",
    "spaces/*/published/**",
    "spaces/*/sessions",
    "spaces/*/sessions/*",
    "spaces/*/sessions/*/*",
    "spaces/*/members",
    "spaces/*/invite",
    "spaces/*/table/*",
    "spaces/*/tool",
    "join",
    "invitations/*",
    "book",
    "display",
};

// A list of refusals, the reverse of the one above: outside the vault list, a path with no pattern
// here is open to an agent's writes, so a new sensitive route needs its own entry.
constexpr std::string_view k_agent_closed_list[] = {
    "roster",           "spaces/*/on_demand", "devices/**",   "removed/**",       "authentications/**",
    "ask",              "public_profile",     "presence",     "chat_sound",       "ai_work",
    "mode",             "storage",            "remote_room/**", "chats",          "chats/**",
    "defaults",         "update_check",       "update",       "update/**",        "feedback",
    "feedback/**",      "tools",              "pointers/**",  "pair",             "pair/browser",
    "claim",            "invitations/**",     "invite",       "invites/**",       "knock",
    "knocks/**",        "blocked/**",         "chats/*/quiet", "aside/**",        "waiting/seen",
    "bookmarks",        "bookmarks/**",       "os_notify",    "spaces/*/requests", "spaces/*/asks/**",
    "mail",             "mail/**",            "mailbox/**",   "remote-pair",      "agents/**",
    "keys/**",          "catalogs",           "spaces/*/access", "spaces/*/published/**", "spaces/*/members",
    "spaces/*/invite",  "spaces/*/rotate",    "spaces/*/forget", "spaces/*/leave", "joined/*/leave",
    "spaces/*/tool",    "backups/**",
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The segment with its escapes decoded, or none when an escape is short,
// not hexadecimal, or the bytes are not UTF-8.
std::optional<std::string> decode_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out.push_back(segment[i]);
            continue;
        }
        // Both digits must lie inside the segment: "%4" has size 2, and 0 + 2 >= 2 refuses it,
        // while "%41" has size 3 and goes on.
        if (i + 2 >= segment.size()) return std::nullopt;
        const int high = hex_value(segment[i + 1]);
        const int low = hex_value(segment[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, a slash that is now plain data within this segment.
        out.push_back(static_cast<char>(high * 16 + low));
        // Steps over the two digits. Decoded output is not scanned again, so "%2541" ends as
        // "%41".
        i += 2;
    }
    // Checked once the whole segment is decoded, because one character may be spread over several
    // escapes, as in "%C3%A9".
    if (!utf8_valid(out)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> decoded_segments(std::string_view path) {
    std::vector<std::string> out;
    for (auto segment : split_path(path)) {
        auto decoded = decode_segment(segment);
        if (!decoded) return std::nullopt;
        out.push_back(std::move(*decoded));
    }
    return out;
}

namespace {

bool matches(std::string_view pattern, const std::vector<std::string>& path) {
    std::size_t at = 0;
    for (auto segment : split_path(pattern)) {
        if (segment == "**") return true;
        if (at >= path.size()) return false;
        if (segment != "*" && segment != path[at]) return false;
        ++at;
    }
    return at == path.size();
}

bool visible_ascii(std::string_view value) {
    // Bytes above 127 are refused whether `char` is signed (they are below 32) or unsigned (they
    // are above 126).
    for (char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

}  // namespace

std::span<const std::string_view> vault_only() { return k_vault_only_list; }
std::span<const std::string_view> home_writes() { return k_home_writes_list; }
std::span<const std::string_view> agent_closed() { return k_agent_closed_list; }

bool listed(std::span<const std::string_view> patterns, std::string_view path) {
    const auto decoded = decoded_segments(path);
    // For the two refusing lists this closes the path. For `home_writes` a hit would open it,
    // which is why `allows` must ask the vault list first: an undecodable path is already refused
    // there.
    if (!decoded) return true;
    for (auto pattern : patterns)
        if (matches(pattern, *decoded)) return true;
    return false;
}

bool allows(const daemon::Principal& principal, std::string_view method, std::string_view path) {
    using daemon::Grant;
    // The lists and the decoding play no part for `local`.
    if (principal.grant == Grant::local) return true;
    if (listed(vault_only(), path)) return false;
    // The comparison is exact, so HEAD counts as a write and `home` may use it only on the paths
    // in its list.
    const bool read = method == "GET";
    switch (principal.grant) {
        case Grant::manage: return true;
        case Grant::home: return read || listed(home_writes(), path);
        case Grant::agent: return read || !listed(agent_closed(), path);
        case Grant::local: return true;
    }
    // Reached only when the grant holds a value outside the four cases; such a principal gets
    // nothing.
    return false;
}

std::string_view path_under_rule(std::string_view path) {
    constexpr std::string_view prefix = "/owner/api/";
    return path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view();
}

// The scheme is compared case-sensitively, and "Bearer " with nothing after it yields an empty
// token, not none. The result is a view into the argument and must not outlive it.
std::optional<std::string_view> bearer_token(std::string_view authorization) {
    constexpr std::string_view prefix = "Bearer ";
    if (!visible_ascii(authorization) || !authorization.starts_with(prefix)) return std::nullopt;
    return authorization.substr(prefix.size());
}

}  // namespace tarnwick::web
