/*
 * Turns a store's owner and member rows into owner lists, a roster and a map of removals. Owner
 * rows all pass through owner_of, and owners_in feeds both roster_of and removals_in, so a row
 * that does not verify counts in neither. A Removals map goes from trimmed identity to the latest
 * deletion stamp. add_removals merges two such maps, others_removed takes one person out, and
 * after_removal tests an op against the result.
 */
#include "rows/roster.hpp"

#include <algorithm>
#include <string>

#include "util/json.hpp"

namespace tarnwick::roles {

std::optional<Member> owner_of(const store::OpRef& op, std::string_view space) {
    // The text comparison runs before the signature check, so a row by another writer costs no
    // verification.
    if (op.writer != "owner:" + std::string(k_did_prefix) + std::string(space)) return std::nullopt;
    if (!op.verify(space) || !op.value) return std::nullopt;
    const auto parsed = parse_json_strict(*op.value);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto did = parsed->find("did");
    if (did == parsed->end() || !did->is_string()) return std::nullopt;
    Member out{did->get<std::string>(), Role::owner, {}};
    // A name that is missing or not text does not disqualify the row; only "did" is required.
    if (const auto name = parsed->find("name"); name != parsed->end() && name->is_string())
        out.name = name->get<std::string>();
    return out;
}

std::optional<Member> owner_in(const store::Store& store, std::string_view space) {
    const auto op = store.get(k_owner_key);
    if (!op) return std::nullopt;
    return owner_of(*op, space);
}

std::vector<Member> owners_in(const store::Store& store, std::string_view space) {
    std::vector<Member> out;
    if (auto first = owner_in(store, space)) out.push_back(std::move(*first));
    // The added "/" keeps the plain owner row, already taken above, out of this walk.
    for (const store::OpRef& op : store.list(std::string(k_owner_key) + "/")) {
        auto owner = owner_of(op, space);
        if (owner && op.key == owner_row_key(owner->did)) out.push_back(std::move(*owner));
    }
    return out;
}

MemberList roster_of(const store::Store& store, std::string_view space) {
    std::vector<Member> owners = owners_in(store, space);
    MemberList out;
    for (const store::OpRef& op : store.list(k_member_prefix)) {
        auto member = member_from_row(op.key, op.value);
        if (!member) continue;
        // An owner's member row is dropped, so a lower role in it cannot stand beside the owner
        // entry appended below.
        const auto same = [&](const Member& o) { return trim_identity(o.did) == member->did; };
        const bool owner = std::ranges::any_of(owners, same);
        if (!owner) out.members.push_back(std::move(*member));
    }
    for (auto& owner : owners) out.members.push_back(std::move(owner));
    return out;
}

Removals removals_in(const store::Store& store, std::string_view space) {
    Removals out;
    std::vector<std::pair<std::string, std::uint64_t>> deleted;
    std::vector<std::string> standing;
    // Unlike the list calls above, this walk also yields deletions. Keys are trimmed, so several
    // rows can mean one person: a live row under one spelling cancels a deletion under another.
    for (const store::OpRef& op : store.latest(k_member_prefix)) {
        const std::string did(trim_identity(op.key.substr(k_member_prefix.size())));
        if (did.empty()) continue;
        if (op.is_deletion()) deleted.emplace_back(did, op.hlc);
        else standing.push_back(did);
    }
    // Owner rows are verified one by one: only read when someone was removed.
    if (deleted.empty()) return out;
    const std::vector<Member> owners = owners_in(store, space);
    for (auto& [did, at] : deleted) {
        if (std::ranges::find(standing, did) != standing.end()) continue;
        if (std::ranges::any_of(owners, [&](const Member& o) { return trim_identity(o.did) == did; })) continue;
        // Two deletions that trim to one identity, stamped 5 and 9, leave 9.
        auto [it, fresh] = out.emplace(std::move(did), at);
        if (!fresh) it->second = std::max(it->second, at);
    }
    return out;
}

bool after_removal(const Removals& removals, const store::OpRef& op) {
    if (removals.empty()) return false;
    const auto did = author_did(op.writer);
    if (!did) return false;
    const auto it = removals.find(trim_identity(*did));
    // The comparison is strict: with a removal at 100, an op stamped 100 gives false and one
    // stamped 101 gives true.
    return it != removals.end() && op.hlc > it->second;
}

void add_removals(Removals& into, const Removals& more) {
    for (const auto& [did, at] : more) {
        auto [it, fresh] = into.emplace(did, at);
        if (!fresh) it->second = std::max(it->second, at);
    }
}

Removals others_removed(Removals removals, std::string_view person) {
    if (const auto own = removals.find(trim_identity(person)); own != removals.end()) removals.erase(own);
    return removals;
}

}  // namespace tarnwick::roles
