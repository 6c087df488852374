#pragma once
// The door verbs that reach a space's rows, tables and files, and the
// helpers every row leaving the door goes through: an op as a shelf's
// reader sees it, and whether a watch takes a broadcast op.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "door/gate.hpp"
#include "store/op.hpp"
#include "store/shelf.hpp"
#include "util/json.hpp"

namespace tarnwick::door {

// The chooser's paths: "/pick" and below, "/link", "/copy", "/relink",
// "/reveal"; a query is ignored.
bool chooser_path(std::string_view path);
// A copy of the op with the presented name before its key.
store::Op present(const store::OpRef& op, std::string_view presented);
// Whether a watch following `prefix` for `session` takes a broadcast op.
bool delivered(const store::OpRef& op, std::string_view prefix, const std::optional<std::string>& session);
// The SYNC word of a session's own store or table; none for other shelves.
std::optional<std::string> own_word(const Shelf& shelf);

// What a KV.QUERY body asks: its `where` object (empty when absent or not an
// object), `limit` and `offset`; a body that is not JSON asks nothing.
struct QueryAsked {
    json where = json::object();
    std::optional<std::size_t> limit;
    std::size_t offset = 0;
};
QueryAsked query_asked(std::string_view body);

Reply verb_path(Asked& asked);  // GET, PUT.PART, PUT, PATCH, DELETE
Reply verb_kv_read(Asked& asked);  // KV.GET, KV.LIST, KV.QUERY
Reply verb_kv_watch(Asked& asked);

}  // namespace tarnwick::door
