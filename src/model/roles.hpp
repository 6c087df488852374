#pragma once
// Who belongs to a space and on which rung: roles, roster entries, the keys
// of owner rows and member rows, and which row keys are reserved (rows the
// access rules govern: members, settings, publishing, links, doors,
// sessions, seats, grants, offers, hosts and the person's own rows). Also the
// entry of the person's book of people and the error of a contact offered as
// a device.
//
// Pure functions of their arguments: no state, no locks, no files. Reading
// the roster out of a space's store lives above the store (rows/roster.hpp).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::roles {

inline constexpr std::array<std::string_view, 11> k_reserved_prefixes = {
    "member/", "settings/", "publish/", "link/", "door/", "session/", "seat/", "allow/", "offer/", "host/", "me/"};
inline constexpr std::string_view k_member_prefix = "member/";
inline constexpr std::string_view k_owner_key = "settings/owner";
inline constexpr std::string_view k_did_prefix = "did:dht:";

// True when the key begins with one of the reserved prefixes, slash included.
bool is_reserved(std::string_view key);

// A member's rung, lowest first. An identity off the roster has no role: an
// absent optional, below every rung.
enum class Role : std::uint8_t { viewer, collaborator, admin, owner };

// The JSON word: "viewer", "collaborator", "admin", "owner".
const char* to_string(Role role);
// The rung as the person sees it: "Participant", "Editor", "Manager", "Owner".
const char* shown_name(Role role);
// Exactly one of the four JSON words, or none.
std::optional<Role> role_named(std::string_view word);
// A role as JSON, from a parsed value or from JSON text (or bytes): exactly
// one of the four words; any other text, in any letter case, is refused.
Result<Role> role_from_json(const json& value);
Result<Role> role_from_json_text(std::string_view text);
// The lenient reading of member rows: white space around the word and ASCII
// letter case make no difference; none for anything but the four words.
std::optional<Role> role_from_str(std::string_view text);

// An identity as member rows name it: the text without Unicode white space
// at either end. Every place that compares member identities (the roster,
// the authorisation of rows) trims them this one way, so that a padded
// identity never passes for another person, the owner above all.
std::string_view trim_identity(std::string_view text);

// One roster entry. `did` is a person's identity, never a device's.
struct Member {
    std::string did;
    Role role = Role::viewer;
    std::string name;  // may be empty

    // (`new` is C++'s own.) An entry with an empty name.
    static Member make(std::string did, Role role);

    // {"did", "role", "name"}, "name" left out when empty. Never read back:
    // member rows are read by `member_from_row`.
    ordered_json to_json() const;
    bool operator==(const Member&) const = default;
};

// A space's roster: plain members first, in key order, then the owners. One
// identity may stand twice (an owner named by two owner rows); lookups take
// the first entry.
struct MemberList {
    std::vector<Member> members;

    std::vector<std::string> dids() const;
    // The first entry whose identity equals `did` byte for byte, or null.
    const Member* role_of(std::string_view did) const;
    ordered_json to_json() const;
    bool operator==(const MemberList&) const = default;
};

// The member a "member/<did>" row describes, or none: the key's identity
// trimmed; the value an object with optional "role" and "name", or a bare
// role word with or without quotes; an absent value reads as empty text. A
// member row never makes an owner.
std::optional<Member> member_from_row(std::string_view key, std::optional<std::string_view> value);

// "settings/owner/" and the identity with every leading "did:dht:" removed.
std::string owner_row_key(std::string_view did);
// "settings/owner" itself or any key below "settings/owner/".
bool is_owner_key(std::string_view key);
// The people removed from a space, each with the stamp (hlc) of the
// deletion of their "member/<did>" row, by trimmed identity.
using Removals = std::map<std::string, std::uint64_t, std::less<>>;

// The identity after a writer's "member:" or "owner:", or none.
std::optional<std::string_view> author_did(std::string_view writer);

// An entry of the person's book of people.
struct Contact {
    std::string did;
    std::string name;

    // {"did", "name"}, both always.
    ordered_json to_json() const;
    // Both keys required; other keys skipped; a key given twice refuses.
    static Result<Contact> from_json(const json& value);
    static Result<Contact> parse(std::string_view text);
    bool operator==(const Contact&) const = default;
};

// A JSON array of contacts; one bad entry refuses the list.
Result<std::vector<Contact>> contacts_from_json(const json& value);
Result<std::vector<Contact>> parse_contacts(std::string_view text);

// A contact's identity offered as one of the person's own devices. The
// owner API answers it with 409 and its message.
struct AContact {
    std::string name;

    std::string message() const;
    operator Error() const { return Error{ErrorKind::conflict, message()}; }
};

}  // namespace tarnwick::roles

namespace tarnwick::people {

// The person part of an identity: "did:dht:<user>" of a device's
// "did:dht:<user>#<device>"; any text that is no did:dht identity unchanged.
std::string person(std::string_view identity);

}  // namespace tarnwick::people
