#pragma once
// Which rows that arrive from another device are taken: the authorisation
// of a space's reserved rows by their writer's role, the authorship of chat
// and signed table rows, what a peer may hand over, and the signing of rows.
//
// A row's writer is only what its signature proves: every rung is looked
// up for an op that verifies for the space, and the merge that authorises
// rows (`row_check` handed to `Store::merge_checked`) takes a reserved row
// only when it verifies and `row_authorized` admits it. Member identities
// are compared trimmed (`trim_identity`), as the roster reads them.
//
// Plain functions: no state, no locks (the caller holds the store's), and
// none of them fails; a refused op is simply not kept.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/roles.hpp"
#include "model/row_auth.hpp"
#include "store/store.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::roles {

// Whether a reserved row may stand in the space: signed for it by its
// writer; the space's own identity writes owner rows and nothing else, and
// nobody else writes them; the writer's rung (an owner when named among
// `owners`, else its roster entry) may write the key; only an owner sets the
// tier "own", makes or changes an owner's member row, or seats a frame for
// many; and door, allow, offer and session rows name the writer's own device.
bool row_authorized(const store::OpRef& op, std::string_view space, const MemberList& roster,
                    std::span<const std::string> owners);

// The check for `Store::merge_checked` that keeps the reserved rows
// `row_authorized` admits, against the roster and owners as they stood
// before the merge.
store::Check row_check(std::string space, MemberList roster, std::vector<std::string> owners);

// The ops that are by whom they say. A chat row stays when its writer is
// the author it names, unsigned or with a signature that verifies under the
// chat scope in its space-wide form; a ".signed" table's row stays when
// `signed_row_stands`; everything else stays. Order is kept.
std::vector<store::Op> authored(std::vector<store::Op> ops, std::optional<std::string_view> table,
                                std::span<const std::string> scopes, std::string_view chat_scope);

// A ".signed" table's row stands when its writer is "member:" or "owner:"
// and "did:dht:<a>", the row's name begins "<a>/", and its space-wide form
// verifies under one of the scopes (tried in order).
bool signed_row_stands(std::string_view table, std::span<const std::string> scopes, const store::OpRef& op);

// What a peer may hand over: a trusted peer everything; an untrusted one,
// of a table only the rows that name a chat author, of a space's own rows
// only reserved rows (which are then authorised one by one).
std::vector<store::Op> handed_over(bool trusted, std::optional<std::string_view> table, std::vector<store::Op> ops);

// Whether the copy a device holds may write ordinary rows: some live
// "door/<p>#<device>" row names that device, with <p> the given person or
// a roster entry above viewer.
bool copy_writes(const store::Store& store, std::string_view space, std::string_view device, std::string_view person);

// A copy of the op (every field kept) keyed by its table's space-wide key:
// `door::table_key(table)` followed by the op's key. Table rows are signed
// and verified in this form.
store::Op chat_named(std::string_view table, const store::OpRef& op);

// The unpadded base64url Ed25519 signature of the op's signed bytes for the
// scope, for its `sig`.
std::string sign_row(const hail::SigningKey& key, std::string_view scope, const store::OpRef& op);

}  // namespace tarnwick::roles
