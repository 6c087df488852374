/*
 * Reads and writes the words, row keys and JSON of a space's roster, and the entries of the book
 * of people. A role is read in two ways: role_named and the JSON readers want the exact word,
 * while role_from_str first trims and lowers it, which is the reading member_from_row uses.
 * Contacts are read through JsonFields with one shared voice, and a list of them goes through the
 * same single-entry reader.
 */
#include "model/roles.hpp"

#include "substrate/delegation.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace tarnwick::roles {
namespace {

// Both tables are indexed by the numeric value of Role, and role_named casts an index back to a
// Role, so their order must stay that of the enum, from viewer at 0 to owner at 3.
constexpr std::array<const char*, 4> k_words = {"viewer", "collaborator", "admin", "owner"};
constexpr std::array<const char*, 4> k_shown = {"Participant", "Editor", "Manager", "Owner"};

// Built on first use and then shared by the contact reads; C++ runs this initialisation once even
// when several threads arrive together.
const Voice& contact_voice() {
    static const Voice voice = [] {
        Voice v;
        v.prefix = "contact: ";
        return v;
    }();
    return voice;
}

// Takes off every quote at either end, paired or not, so that a role stored as a JSON string and
// one stored bare read alike.
std::string_view trim_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_reserved(std::string_view key) {
    for (std::string_view prefix : k_reserved_prefixes)
        if (key.starts_with(prefix)) return true;
    return false;
}

const char* to_string(Role role) { return k_words[static_cast<std::size_t>(role)]; }

const char* shown_name(Role role) { return k_shown[static_cast<std::size_t>(role)]; }

std::optional<Role> role_named(std::string_view word) {
    for (std::size_t i = 0; i < k_words.size(); ++i)
        if (word == k_words[i]) return static_cast<Role>(i);
    return std::nullopt;
}

Result<Role> role_from_json(const json& value) {
    if (!value.is_string()) return fail(ErrorKind::invalid, "a role is viewer, collaborator, admin or owner");
    const auto role = role_named(value.get_ref<const std::string&>());
    if (!role) return fail(ErrorKind::invalid, "a role is viewer, collaborator, admin or owner");
    return *role;
}

Result<Role> role_from_json_text(std::string_view text) { return role_from_json(TRY(parse_json_strict(text))); }

std::optional<Role> role_from_str(std::string_view text) {
    const std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return std::nullopt;
    // The result is an enum value, so nothing refers to the lowered text once this statement ends.
    return role_named(ascii_lower(trimmed));
}

std::string_view trim_identity(std::string_view text) { return trim_unicode_space(text); }

Member Member::make(std::string did, Role role) { return Member{std::move(did), role, {}}; }

ordered_json Member::to_json() const {
    ordered_json out = ordered_json::object();
    out["did"] = did;
    out["role"] = to_string(role);
    if (!name.empty()) out["name"] = name;
    return out;
}

std::vector<std::string> MemberList::dids() const {
    std::vector<std::string> out;
    out.reserve(members.size());
    for (const auto& m : members) out.push_back(m.did);
    return out;
}

// The pointer leads into `members` and dangles once that vector reallocates or the list is
// destroyed. Nothing is trimmed here, so a padded `did` does not find its unpadded entry.
const Member* MemberList::role_of(std::string_view did) const {
    for (const auto& m : members)
        if (m.did == did) return &m;
    return nullptr;
}

ordered_json MemberList::to_json() const {
    ordered_json out = ordered_json::array();
    for (const auto& m : members) out.push_back(m.to_json());
    return out;
}

std::optional<Member> member_from_row(std::string_view key, std::optional<std::string_view> value) {
    if (!key.starts_with(k_member_prefix)) return std::nullopt;
    const std::string_view did = trim_identity(key.substr(k_member_prefix.size()));
    if (did.empty()) return std::nullopt;
    // Empty text is no JSON object and names no role, so a row with an absent value yields no
    // member.
    const std::string_view text = value.value_or(std::string_view{});
    Member out{std::string(did), Role::viewer, {}};
    const auto parsed = parse_json_strict(text);
    // Text that is not JSON, or is JSON but no object, goes to the bare word reading below. So
    // admin, "admin" with its quotes and {"role":"Admin"} all give Role::admin.
    if (parsed && parsed->is_object()) {
        // An object without a string "role" stays a viewer, whereas a string that names no role
        // refuses the whole row. A "name" that is no string is passed over.
        if (const auto role = parsed->find("role"); role != parsed->end() && role->is_string()) {
            const auto named = role_from_str(role->get_ref<const std::string&>());
            if (!named) return std::nullopt;
            out.role = *named;
        }
        if (const auto name = parsed->find("name"); name != parsed->end() && name->is_string())
            out.name = name->get<std::string>();
    } else {
        const auto named = role_from_str(trim_quotes(trim_unicode_space(text)));
        if (!named) return std::nullopt;
        out.role = *named;
    }
    // Stands after both readings so that it covers the object form and the bare word alike.
    if (out.role == Role::owner) return std::nullopt;
    return out;
}

std::string owner_row_key(std::string_view did) {
    while (did.starts_with(k_did_prefix)) did.remove_prefix(k_did_prefix.size());
    // did:dht:abc, did:dht:did:dht:abc and plain abc all give settings/owner/abc, so one identity
    // has one key however it was prefixed.
    return std::string(k_owner_key) + "/" + std::string(did);
}

bool is_owner_key(std::string_view key) {
    // The slash test keeps out keys that merely start alike, such as "settings/owners".
    return key == k_owner_key || (key.starts_with(k_owner_key) && key.substr(k_owner_key.size()).starts_with('/'));
}

std::optional<std::string_view> author_did(std::string_view writer) {
    // The prefix must match in exact letter case. The result is a view into `writer`, and it is
    // empty, not none, when nothing follows the prefix.
    for (std::string_view prefix : {std::string_view("member:"), std::string_view("owner:")})
        if (writer.starts_with(prefix)) return writer.substr(prefix.size());
    return std::nullopt;
}

ordered_json Contact::to_json() const {
    ordered_json out = ordered_json::object();
    out["did"] = did;
    out["name"] = name;
    return out;
}

Result<Contact> Contact::from_json(const json& value) {
    const auto r = TRY(JsonFields::of(value, contact_voice(), "struct Contact"));
    Contact out;
    TRY(r.require("did", out.did));
    TRY(r.require("name", out.name));
    return out;
}

Result<Contact> Contact::parse(std::string_view text) { return from_json(TRY(parse_json_strict(text))); }

Result<std::vector<Contact>> contacts_from_json(const json& value) {
    if (!value.is_array()) return fail(ErrorKind::invalid, "contact: invalid type: expected a sequence");
    std::vector<Contact> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        auto contact = TRY(Contact::from_json(item));
        out.push_back(std::move(contact));
    }
    return out;
}

Result<std::vector<Contact>> parse_contacts(std::string_view text) {
    return contacts_from_json(TRY(parse_json_strict(text)));
}

std::string AContact::message() const {
    return "that is " + name + "'s identity, a contact of yours, never a device of yours";
}

}  // namespace tarnwick::roles

namespace tarnwick::people {

std::string person(std::string_view identity) {
    // Built from the user part alone, so did:dht:abc#d1 and did:dht:abc#d2 both become did:dht:abc
    // and compare equal.
    if (const auto split = hail::person::split_did(identity)) return std::string(roles::k_did_prefix) + split->user;
    return std::string(identity);
}

}  // namespace tarnwick::people
