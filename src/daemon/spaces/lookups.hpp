#pragma once
// Finding a space by its address: the person's own spaces (their address
// told from the record's index), the copies of other people's spaces kept
// here, the home and the trial space, the live map, the owners of a space,
// and the few per-device facts about a copy. The record a lookup answers
// with is read afresh from the profile folder: a record written a moment
// ago is what the next lookup sees. Which folder holds the own space of an
// address is kept between calls while the profile's space folders list the
// same and no record saved here since changed its kind.
//
// Any thread. The record lookups block on the disk; the folder index's
// mutex is held while it is brought up to date; the live map's mutex is held for one look-up; `owners_of` and `is_owner` hold
// a live space's row store only while they read it; `set_on_demand` edits
// the record under the daemon's record lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/roles.hpp"
#include "model/space.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
}

namespace tarnwick::daemon {

class Daemon;

// A space's folder and its record as read now.
struct KeptSpace {
    std::filesystem::path folder;
    space::Space record;
};
// One of the person's own spaces with the address its index answers at.
struct OwnSpace {
    std::filesystem::path folder;
    space::Space record;
    std::string address;
};

// Every own space, in `space::all` order. One whose address cannot be told
// is left out with the line "space at <folder>: <error>".
std::vector<OwnSpace> spaces(Daemon& d);
// The own space at the address: "no space at <address> on this device", or
// "two folders hold index <i> and answer at <address>: <one> and <other>"
// when two records answer there.
Result<KeptSpace> space(Daemon& d, std::string_view address);
// The copy kept here of someone else's space: "this device did not join
// <address>" when there is none.
Result<KeptSpace> replica_dir(Daemon& d, std::string_view address);
// The own space, else the copy kept here; the copy lookup's error.
Result<KeptSpace> space_any(Daemon& d, std::string_view address);
// Tells the lookups that `record` was just saved in `folder` as the file
// `written`, so that the next lookup need not read it again to know it.
void record_written(Daemon& d, const std::filesystem::path& folder, const FileInfo& written,
                    const space::Space& record);
// The first own space marked home (or trial), in `space::all` order.
std::optional<OwnSpace> home(Daemon& d);
// The address of `home`, from the kept index of the profile's records (a
// stat of each record rather than a read): a touch of a space asks it on
// every write.
std::optional<std::string> home_address_here(Daemon& d);
std::optional<OwnSpace> trial(Daemon& d);
// The home this device serves: its own, else the copy kept here of the
// home the vault names.
std::optional<OwnSpace> served_home(Daemon& d);
// The served home's address and the keys text of its link (what follows
// the first ":" of its link fragment).
std::optional<std::pair<std::string, std::string>> home_link(Daemon& d);
// True for an own space, and for a copy whose sync bookkeeping has not
// lapsed.
bool is_in(Daemon& d, std::string_view address);
// Whether a copy is kept here whose doors no longer take this person (its
// lapse mark set); false for an own space and when there is no copy.
bool removed_copy(Daemon& d, std::string_view address);
// Whether the copy kept here is paused; false when there is none.
bool paused_copy(Daemon& d, std::string_view address);
// Whether the copy kept here is kept on demand: every copy is on a device
// whose files are kept for the person only; false when there is no copy.
bool on_demand(Daemon& d, std::string_view address);
// The same for a record at hand, without looking the copy up.
bool on_demand_of(Daemon& d, const space::Space& record);
// Switches a copy between kept whole and kept on demand, announces this
// device's door there again when it has a door row, touches the space and
// tells "spaces". "the device where a space is kept keeps it whole" for an
// address that is no copy kept here; "your home and your chats are kept
// whole on every device of yours" for a copy of a home or a chat. Blocks.
Result<void> set_on_demand(Daemon& d, std::string_view address, bool on);
// Whether a table stays away from this device: the copy kept here is kept
// on demand, is neither the home nor a chat, and the table's name is a
// large one (`Space::holds_large`). Never fails.
bool large_away(Daemon& d, std::string_view address, std::string_view table);

// The identities that act as the owner here: the person's first, then each
// of the keeper's devices not already listed.
std::vector<std::string> owner_dids(Daemon& d);
// The pairs whose identity is one of the person's devices ("<did>#...").
std::vector<std::pair<std::string, std::string>> mine(Daemon& d,
                                                      const std::vector<std::pair<std::string, std::string>>& pairs);
// The owners the space's rows name; empty when they cannot be read.
std::vector<roles::Member> owners_of(Daemon& d, std::string_view address);
// True for every own space; for a copy, when the person is among its
// owners.
bool is_owner(Daemon& d, std::string_view address);

// The live space served here at exactly that address, or null.
std::shared_ptr<door::LiveSpace> live_space(Daemon& d, std::string_view address);
// The live spaces of the `own` tier, copied from the live map.
std::vector<std::shared_ptr<door::LiveSpace>> own_live_spaces(Daemon& d);
// Copies the record's tier (a copy's own tier for a copy) and then its
// colour into the live space's access state, one lock after the other.
void gate_on(const door::LiveSpace& live, const space::Space& record);
// Whether a vault row belongs to the space of that address and index:
// "cap/<index>", "space_key/<index>", "record_cap/<address>",
// "record_key/<address>", or under "seat_key/<address>/".
bool trial_slot(std::string_view slot, std::string_view address, std::uint64_t index);

}  // namespace tarnwick::daemon
