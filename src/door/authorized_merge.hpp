#pragma once
// The merge of operations received from another device, keeping only those
// their writers were entitled to write: a reserved row stands when its
// writer's rung, as the store's own rows give it, may write the key, and a
// folder published from a linked folder only when the person who linked it
// in published it. The door's SYNC merges through it, and so does the peer
// transport's side of the exchange.
//
// A removed member's changes stamped after their removal are taken from no
// one, whoever hands them on: the person's other devices may not have heard
// of the removal yet when they take them.
//
// A plain function over a store its caller holds (the caller's guard
// serialises it); blocking file I/O. Refused operations are dropped
// silently: the count merged tells the sender what was taken.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "model/row_values.hpp"
#include "rows/roster.hpp"
#include "store/store.hpp"

namespace tarnwick::door {

// Merges in passes: each pass reads the roster and the links from the
// store's rows as they stand, merges what they authorise, and hands the
// rest to the next pass, until a pass merges nothing or refuses nothing.
// So one batch may carry a member's row and the rows that member wrote, in
// any order. `check` is handed to `Store::merge_checked` for reserved keys.
// The removals judged by are those the store's own rows give once its
// reserved rows are merged (a removal in the batch counts for the rest of
// it) and `removed`, the space's own for a store of one of its tables.
// The total merged, or the store's error. With `Flush::later` the caller
// waits for the store's owed flush.
store::StoreResult<std::size_t> merge_authorized(store::Store& store, std::string_view scope,
                                                 std::span<const store::Op> incoming,
                                                 std::span<const std::string> owners, const store::Check& check,
                                                 const roles::Removals& removed = {},
                                                 store::Flush flush = store::Flush::now);

// Whether a "publish/files/<path>" op's writer is the person who linked in
// the folder that holds the path (itself or a parent, longest first); true
// when no link holds it. Any writer form but "owner:" and "member:" fails.
bool publisher_may(const store::OpRef& op, const space::Links& links);

}  // namespace tarnwick::door
