#pragma once
// The pure forms of invitations: the record a home keeps per open
// invitation, the invitation link and its code, the hash that names an
// invitation (so that the code itself is never stored), the row keys, the
// remembered marks, and the reading of a space link into its keys. No
// daemon, no clock: callers hand in now.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/roles.hpp"
#include "substrate/capability.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

// Seven days, the life of every invitation and offer.
inline constexpr std::uint64_t k_invite_life_s = 604'800;
// The row prefixes: open invitations, spent codes, taken links.
inline constexpr std::string_view k_invite_prefix = "me/invite/";
inline constexpr std::string_view k_spent_prefix = "me/spent/";
inline constexpr std::string_view k_taken_prefix = "me/taken/";
// The refusals a redeem shares with the door.
inline constexpr std::string_view k_used_or_expired = "that invitation has been used, or has expired";
// A device serving a copy of the home spends no code: each copy would
// spend it once before the deletion travels.
inline constexpr std::string_view k_spent_at_keeper = "this invitation is spent at the device that keeps the home";
// A code is this many random bytes, written as twice as many lower-case
// hexadecimal characters.
inline constexpr std::size_t k_code_bytes = 12;

// An invitation as its inviter's home keeps it: `home` true for one spent
// at the home by whoever holds its link, false for an offer that only `to`
// accepts. An empty `space` invites to connect.
struct Invite {
    bool home = false;
    std::string space;
    std::string to;
    std::string for_;  // JSON key "for"
    roles::Role role = roles::Role::viewer;
    std::uint64_t minted = 0;
    std::uint64_t expires = 0;

    // Compact JSON in field order; `to` and `for` left out when empty.
    std::string to_text() const;
    bool operator==(const Invite&) const = default;
};

// A JSON object as an `Invite`: none without `role` or `expires`, or with
// a member of the wrong type or a word that is no role; a missing `home`
// is false, missing texts empty, a missing `minted` 0; other keys ignored.
std::optional<Invite> read_invite(const json& value);
std::optional<Invite> read_invite_text(std::string_view text);

// The text after the last "+" of the plain link; none without a "+" or
// with nothing after it.
std::optional<std::string> invite_code(std::string_view link);
// The lower-case hex BLAKE3 of the code's text (its characters, not the
// bytes they spell).
std::string invite_hash(std::string_view code);
// The hash of the code a link carries; none without a code.
std::optional<std::string> invite_id(std::string_view link);
// "#<home address>:<home capability>+<code>".
std::string invitation_link(std::string_view home_address, std::string_view capability, std::string_view code);

// "me/invite/<hash>", "<prefix><hash of code>".
std::string invite_row_key(std::string_view hash);
std::string mark_row_key(std::string_view prefix, std::string_view code);

// A remembered mark's value: [until, value].
json mark_value(std::uint64_t until, const json& value);
// The value a mark holds while it counts: an array whose first element is
// a non-negative integer greater than now; its second element, or null
// when it has none. None otherwise.
std::optional<json> mark_counts(const json& mark, std::uint64_t now);

// A space link read into its address and keys: the plain form, cut at its
// first "+" and then its first "/", leading "#" skipped, split at the
// first ":". `record_key` only when the link carries a distinct one.
struct LinkKeys {
    std::string address;
    hail::CapabilityKey door_key;
    std::optional<hail::CapabilityKey> record_key;
};
// "a link is <address>:<capability>", "that is not a space address", "bad
// capability in the link: <why>".
Result<LinkKeys> parse_link_keys(std::string_view link);

}  // namespace tarnwick::daemon
