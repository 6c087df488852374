#pragma once
// What the applying pass of own rows reads out of the rows the person's
// other devices wrote: acts, space rows, the old whole-list rows, the
// removal notice and the profile record's rows. The pure half: rows in,
// values out; the daemon's pass reads the home, opens nothing else, and
// does what these values say (joins, leaves, writes, saves).
//
// Every reader skips a value that does not decode, open or read as the
// JSON it expects, silently: outside input never fails the pass. Plain
// values and pure functions; any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/keeper.hpp"
#include "substrate/capability.hpp"
#include "util/json.hpp"

namespace tarnwick::me {

// Row key to stored text; none for a deletion.
using Rows = std::map<std::string, std::optional<std::string>, std::less<>>;
using RowKeys = std::set<std::string, std::less<>>;

// The acts under `prefix` ("me/left/" or "me/paused/"), from rows that
// carry a value in either stored form (`open_act`): space address to the
// act's "at" (0 when missing or not an unsigned number). Two acts naming
// one space: the later in key order wins.
std::map<std::string, std::uint64_t> read_acts(const Rows& acts, std::string_view prefix,
                                               const hail::CapabilityKey& key);

// A space row as the applying pass takes it.
struct SpaceRow {
    std::string link;
    std::optional<std::string> name;
    std::optional<std::string> chat;
    std::vector<std::string> with;  // empty unless an array of texts

    bool operator==(const SpaceRow&) const = default;
};
// The changed "me/space/" rows with a value that opens with a text
// "address" and "link", by address; then, from a changed old "me/spaces"
// row (a non-empty object of address to link text), each address whose own
// "me/space/" row is not among `keys` and that is not held already.
std::map<std::string, SpaceRow> read_space_rows(const Rows& changed, const RowKeys& keys,
                                                const hail::CapabilityKey& key);

// One item of an old whole-list row, to be written as a row of its own.
struct ListItem {
    std::string_view prefix;  // "me/contact/" or "me/follow/"
    std::string did;
    json value;
};
// The items of the changed old "me/book" (an array of {did, name}) and
// "me/following" (an object of did to an unsigned time) rows, contacts
// first in the array's order, then follows in DID order; a list with one
// malformed entry gives none of its items. Items whose own row key is among
// `keys` are left out: the person has a row for them already.
std::vector<ListItem> old_list_items(const Rows& changed, const RowKeys& keys, const hail::CapabilityKey& key);

// The removal notice's value answered: the object with "acknowledged" set
// to `now`, as compact JSON; none when the value is no JSON object.
std::optional<std::string> acknowledged(std::string_view value, std::uint64_t now);

// What taking the profile record's rows changed.
struct KeeperTaken {
    bool changed = false;
    bool display = false;
};
// Takes the keeper rows new here (`rows`) into the record: the display
// (with `avatar`, the standing "me/avatar", when "me/display" is among
// them; `card_at` moved past `now`), the device, hardware and whole-device
// rows, tools, defaults, pointers and the settings. `keys` are the keys of
// every "me/" row of the home: an older writer's whole-record row counts
// only for items that have no row of their own.
KeeperTaken take_keeper_rows(keeper::Keeper& k, const Rows& rows, const RowKeys& keys, const std::string& avatar,
                             std::uint64_t now);

}  // namespace tarnwick::me
