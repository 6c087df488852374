#pragma once
// The families of a space's reserved rows read from its store: sessions,
// doors, seats, allows, links, previews, dropped sessions, pins, pinned
// files, the capability row and the record key row.
//
// Each reader sees only live rows (a key whose winner is a deletion is
// gone), walks only its own prefix of the store's ordered view (a single row
// is one lookup), and never fails: a row whose key does not split as its
// family needs, or whose value does not read, is left out and the rest is
// read as usual. Maps and sets are in byte order of their keys, lists in
// byte order of the row keys. The caller holds the store's lock.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/row_keys.hpp"
#include "model/row_values.hpp"
#include "store/store.hpp"

namespace tarnwick::space {

// With `id`, `by` (the person), `device` and `written` (the op's clock)
// taken from the row, whatever its value says.
std::vector<SessionRow> sessions_in(const store::Store& store);
// Device name -> door; a door without a url is left out.
std::map<std::string, DoorRow> doors_in(const store::Store& store);
// Seat name -> seat; a seat without an address is left out.
std::map<std::string, SeatRow> seats_in(const store::Store& store);
// Device name -> what the device allows.
std::map<std::string, AllowRow> allows_in(const store::Store& store);
// Link name (the key's rest without leading and trailing "/") -> link, with
// who wrote it and the replica it came from; of rows trimming to one name,
// the last in key order.
Links links_in(const store::Store& store);
// Session id -> preview; a value that does not read is the empty preview.
std::map<std::string, Preview> previews_in(const store::Store& store);
// Session id -> (who dropped it, when the row was written).
std::map<std::string, std::pair<std::string, std::uint64_t>> dropped_in(const store::Store& store);
// The session ids that are pinned.
std::set<std::string> pins_in(const store::Store& store);
// The space paths that are pinned.
std::vector<std::string> pinned_files_in(const store::Store& store);
std::optional<CapRow> cap_row_in(const store::Store& store);
std::optional<RecordKey> record_key_in(const store::Store& store);

}  // namespace tarnwick::space
