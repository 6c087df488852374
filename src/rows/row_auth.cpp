/*
 * Decides op by op which rows from another device stand. row_authorized settles the writer, the
 * signature, the space identity's owner rows, the writer's rung and last the limits tied to the
 * key, and row_check wraps it as a callback for a merge. authored and handed_over filter whole
 * batches by table instead, with table rows verified in the form chat_named gives them.
 * copy_writes judges a device rather than an op, from the door rows and the roster.
 */
#include "rows/row_auth.hpp"

#include <algorithm>

#include "model/row_keys.hpp"
#include "model/row_values.hpp"
#include "rows/roster.hpp"
#include "store/shelf.hpp"
#include "util/encoding.hpp"

namespace tarnwick::roles {
namespace {

constexpr std::string_view k_tier_row = "settings/tier";

bool same_identity(std::string_view a, std::string_view b) { return trim_identity(a) == trim_identity(b); }

// The writer's rung: an owner when among `owners`, else its first roster
// entry's role, else none.
std::optional<Role> rung_of(std::string_view identity, const MemberList& roster, std::span<const std::string> owners) {
    // The owners given come first, so a lower role in the roster cannot demote one of them.
    if (std::ranges::any_of(owners, [&](const std::string& o) { return same_identity(o, identity); }))
        return Role::owner;
    for (const Member& m : roster.members)
        if (same_identity(m.did, identity)) return m.role;
    return std::nullopt;
}

// An owner by the owners given or by any owner entry of the roster, so that
// no entry order lets a member row stand for an owner.
bool is_owner(std::string_view identity, const MemberList& roster, std::span<const std::string> owners) {
    if (std::ranges::any_of(owners, [&](const std::string& o) { return same_identity(o, identity); })) return true;
    return std::ranges::any_of(roster.members, [&](const Member& m) {
        return m.role == Role::owner && same_identity(m.did, identity);
    });
}

// "<person>#<device>" whose person is the writer.
bool own_device(std::string_view name, std::string_view identity) {
    const auto parts = space::device_parts(name);
    // This comparison is exact, unlike same_identity: the person in the key must be spelled just
    // as in the writer.
    return parts && parts->first == identity;
}

// Door, allow, offer and session rows name a device of the writer's own;
// other keys pass.
bool names_own_device(std::string_view key, std::string_view identity) {
    for (std::string_view prefix : {space::k_door_rows, space::k_allow_rows})
        if (key.starts_with(prefix)) return own_device(key.substr(prefix.size()), identity);
    if (key.starts_with("offer/")) {
        // 6 is the length of "offer/". The device name is what follows the next slash:
        // "offer/x/p#d" tests "p#d", while "offer/p#d" has no second slash and is refused.
        const std::string_view rest = key.substr(6);
        const auto slash = rest.find('/');
        return slash != std::string_view::npos && own_device(rest.substr(slash + 1), identity);
    }
    if (key.starts_with(space::k_session_rows)) {
        const std::string_view rest = key.substr(space::k_session_rows.size());
        // Here the device name comes first: a rest of "p#d/s1" tests "p#d". Without a slash, find
        // gives npos and the whole rest is tested.
        return own_device(rest.substr(0, rest.find('/')), identity);
    }
    return true;
}

// A deletion, or a value that does not parse, does not count as seating many.
bool seats_many(const store::OpRef& op) {
    if (!op.key.starts_with(space::k_seat_rows) || !op.value) return false;
    const auto seat = space::SeatRow::parse(*op.value);
    return seat && seat->multi;
}

bool verifies_under(std::string_view table, std::string_view scope, const store::OpRef& op) {
    return chat_named(table, op).verify(scope);
}

}  // namespace

bool row_authorized(const store::OpRef& op, std::string_view space, const MemberList& roster,
                    std::span<const std::string> owners) {
    const auto identity = author_did(op.writer);
    if (!identity) return false;
    // Everything below trusts the writer's name, so it must be proved: a row
    // anyone could have written, or one signed for another space, is refused.
    if (!op.verify(space)) return false;
    // For the space "abc" this is the writer "did:dht:abc". It is answered before the roster is
    // consulted, so the space's identity needs no entry there.
    if (identity->starts_with(k_did_prefix) && identity->substr(k_did_prefix.size()) == space)
        return is_owner_key(op.key);
    // Even an owner is refused here, before the rung is looked up.
    if (is_owner_key(op.key)) return false;

    const auto rung = rung_of(*identity, roster, owners);
    if (!may_write_row(op.key, rung)) return false;
    const bool owner = rung == Role::owner;
    if (op.key == k_tier_row && op.value == "own") return owner;
    // Returns for member rows either way, so the checks below never see them. Only the key is
    // consulted, so deleting an owner's member row is held to the same rule as changing it.
    if (op.key.starts_with(k_member_prefix)) return owner || !is_owner(op.key.substr(k_member_prefix.size()), roster, owners);
    if (!owner && seats_many(op)) return false;
    return names_own_device(op.key, *identity);
}

store::Check row_check(std::string space, MemberList roster, std::vector<std::string> owners) {
    // The lambda owns its copies, so the check stays valid after the arguments are gone, and rows
    // taken during the merge do not alter the roster it uses.
    return [space = std::move(space), roster = std::move(roster), owners = std::move(owners)](const store::Op& op) {
        return row_authorized(op, space, roster, owners);
    };
}

std::vector<store::Op> authored(std::vector<store::Op> ops, std::optional<std::string_view> table,
                                std::span<const std::string> scopes, std::string_view chat_scope) {
    // True means the op is dropped. A key that names a chat author is settled in the first branch
    // and never reaches the signed suffix test.
    std::erase_if(ops, [&](const store::Op& op) {
        const auto author = table ? chat_row_author(*table, op.key) : std::nullopt;
        if (author) {
            const auto writer = author_did(op.writer);
            if (!writer || *writer != std::string(k_did_prefix) + std::string(*author)) return true;
            return op.sig && !verifies_under(*table, chat_scope, op);
        }
        if (table && table->ends_with(k_signed_suffix)) return !signed_row_stands(*table, scopes, op);
        return false;
    });
    return ops;
}

bool signed_row_stands(std::string_view table, std::span<const std::string> scopes, const store::OpRef& op) {
    const auto writer = author_did(op.writer);
    if (!writer || !writer->starts_with(k_did_prefix) || !table.ends_with(k_signed_suffix)) return false;
    const auto slash = op.key.find('/');
    // A slash at 0 would mean an empty author, so it is refused like a missing one. The key
    // "abc/x" needs the writer "did:dht:abc".
    if (slash == std::string_view::npos || slash == 0) return false;
    if (op.key.substr(0, slash) != writer->substr(k_did_prefix.size())) return false;
    // With no scopes nothing can match, so the row does not stand.
    return std::ranges::any_of(scopes, [&](const std::string& scope) { return verifies_under(table, scope, op); });
}

std::vector<store::Op> handed_over(bool trusted, std::optional<std::string_view> table, std::vector<store::Op> ops) {
    if (trusted) return ops;
    std::erase_if(ops, [&](const store::Op& op) {
        // True again means dropped. Having no table marks the ops as the space's own rows, which
        // are judged by key alone at this stage.
        return table ? !chat_row_author(*table, op.key) : !is_reserved(op.key);
    });
    return ops;
}

bool copy_writes(const store::Store& store, std::string_view space, std::string_view device, std::string_view person) {
    const MemberList roster = roster_of(store, space);
    for (const store::OpRef& op : store.list(space::k_door_rows)) {
        const auto parts = space::device_parts(op.key.substr(space::k_door_rows.size()));
        if (!parts || parts->second != device) continue;
        // The given person counts without a roster entry; anyone else needs one whose role
        // compares greater than viewer, so this relies on the order of Role's values.
        if (parts->first == person) return true;
        const Member* entry = roster.role_of(parts->first);
        if (entry && entry->role > Role::viewer) return true;
    }
    return false;
}

// Works on an owned copy, so the op passed in keeps its short key for storing.
store::Op chat_named(std::string_view table, const store::OpRef& op) {
    store::Op out(op);
    out.key = door::table_key(table) + out.key;
    return out;
}

// Signs the op exactly as given. A table row has to go through chat_named first, because
// verifies_under checks that form.
std::string sign_row(const hail::SigningKey& key, std::string_view scope, const store::OpRef& op) {
    return base64url_encode(key.sign(as_bytes(op.signed_bytes(scope))));
}

}  // namespace tarnwick::roles
