#pragma once
// The rows that make up a space's membership, settings and folder links,
// written through the one write path, and their application to a live
// space: its roster, its record and gate, and this person's copy of the
// space's link key from the cap row.
//
// Any thread; blocking. `apply_settings` holds the daemon's record lock and
// inside it the live record's write lock; `apply_roster`, `apply_cap_row`
// and `move_path_rows` hold a live row log's lock only while they read it,
// never across a write.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/roles.hpp"
#include "model/row_values.hpp"
#include "model/settings.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
}

namespace tarnwick::daemon {

class Daemon;

// Adds or changes a member ("member/<did>" as {"name","role"}), or makes a
// Manager an Owner; gives the roster after. "not a did:dht DID: <did>" for
// an identity that is not one. With `tell`, a member new to the space has
// their home told.
Result<roles::MemberList> put_member(Daemon& d, std::string_view address, const roles::Member& member, bool tell);
// Writes the owner row that seals the space's record key to an admin of
// the space: "only an Owner can make an Owner" without the record key here
// or when the person owns no part of the space; "only a Manager can be
// made an Owner" for anyone but an admin. An owner already is left alone.
Result<void> make_owner(Daemon& d, std::string_view address, std::string_view did);

// Checks every "settings/<name>" row before writing any, writes them in
// order, mirrors them into the record, applies the drawing frame when it
// changed, and reopens an own space that is open here when its hours
// changed. The first failure is returned; rows written before it stay.
Result<void> write_settings(Daemon& d, std::string_view address,
                            const std::vector<std::pair<std::string, std::string>>& rows);
// `write_settings`, then the space's view for the owner.
Result<json> set_settings(Daemon& d, std::string_view address,
                          const std::vector<std::pair<std::string, std::string>>& rows);
// The settings rows into the record: a live space's, else through the
// record edit.
Result<void> mirror_settings(Daemon& d, std::string_view address);
// Takes the settings into the live space's record (saved when changed) and
// its gate, under the record lock.
void apply_settings(Daemon& d, door::LiveSpace& live, const space::Settings& settings);
// Re-reads the live space's roster and settings from its row log.
void apply_roster(Daemon& d, door::LiveSpace& live);
// The same after a written row: the roster is read again only when the
// row is one it is made of (a member or an owner row).
void apply_row(Daemon& d, door::LiveSpace& live, std::string_view key);
// Takes this person's copy of the link key from the cap row and, for a
// member above viewer, seals it to members who have none yet.
void apply_cap_row(Daemon& d, std::string_view address);

// Resets the space's link: a new capability key sealed to each member of
// the roster in the "settings/cap" row, written as this person and taken
// here at once (the old key stays accepted for its grace); "spaces" is
// told. "this device did not join <address>" for a space neither own nor
// kept here; "resetting the link takes the editor role" on a copy where the
// person is below editor. The key set written is the roster as read first.
Result<void> rotate(Daemon& d, std::string_view address);

// Writes or removes "link/<name>"; removing one that is not there writes
// nothing.
Result<void> note_link(Daemon& d, std::string_view address, std::string_view name,
                       const std::optional<space::Link>& link);
// Moves the rows bound to a file path ("settings/pinfile/..." and
// "settings/place/file/...") from `from` (itself or below it) to `to`, or
// deletes them when there is no `to`.
Result<void> move_path_rows(Daemon& d, std::string_view address, std::string_view from,
                            std::optional<std::string_view> to);

}  // namespace tarnwick::daemon
