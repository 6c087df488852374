#pragma once
// A space's roster read from its store: the signed owner rows
// ("settings/owner" and "settings/owner/<address>", written only by the
// space's own identity) and the "member/<did>" rows.
//
// The space's rows are read where they lie: a reader of rows takes the open
// store and walks its ordered view from its prefix, and checks the owner
// rows' signatures with the store's own op check. So these readers live
// above the store; the rules they apply to each row (roles.hpp) stay below
// it, pure.
//
// Plain functions of the store they are given: they take no lock (the
// caller holds the store's) and never fail; a row that does not qualify is
// left out silently.

#include <optional>
#include <string_view>
#include <vector>

#include "model/roles.hpp"
#include "store/store.hpp"

namespace tarnwick::roles {

// The owner an owner row names, when the op is written by
// "owner:did:dht:<space>", verifies for the space, holds a value and that
// value is a JSON object with a text "did" (and an optional text "name").
std::optional<Member> owner_of(const store::OpRef& op, std::string_view space);
// The owner named by the live row "settings/owner".
std::optional<Member> owner_in(const store::Store& store, std::string_view space);
// That owner first, then each live "settings/owner/<address>" row whose key
// is the owner row key of the owner it names, in key order. Nothing is
// dropped as a duplicate.
std::vector<Member> owners_in(const store::Store& store, std::string_view space);
// The plain members in key order (none whose identity is an owner's), then
// every owner.
MemberList roster_of(const store::Store& store, std::string_view space);

// The people removed from the space (`Removals`): someone with a member row
// again, or an owner, is not removed. A removal is known only while its
// deletion stands in the log (compaction lets old ones go).
Removals removals_in(const store::Store& store, std::string_view space);
// Whether the op is a removed person's ("member:" or "owner:" them),
// stamped after their removal: such a change is taken from no one.
bool after_removal(const Removals& removals, const store::OpRef& op);
// `into` with every removal of `more` it lacks, the later stamp kept.
void add_removals(Removals& into, const Removals& more);
// The removals a device of `person` acts on: all but that person's own. A
// removed member's own copies keep what they wrote since, as theirs; only
// the others refuse it and take it back.
Removals others_removed(Removals removals, std::string_view person);

}  // namespace tarnwick::roles
