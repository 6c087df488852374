/*
 * Changes which identities act as the owner and carries the change to the doors that are open now.
 * `set_roster` checks the identity, edits the keeper, cleans up outside it after a removal, and
 * ends by handing the new owner list to the live spaces. The keeper edit is the turning point: a
 * failure up to there returns a refusal and no door is touched, while later ones do not undo it.
 * The refresh has to follow the edit, because it reads the owner identities anew.
 */
#include "daemon/devices/roster.hpp"

#include <algorithm>
#include <cstdio>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/devices/offers.hpp"
#include "daemon/door_here.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/keeper.hpp"

namespace tarnwick::daemon {

namespace {

// Takes the identity out with what only it named.
void remove_from(keeper::Keeper& k, const std::string& did, std::string_view own_record) {
    std::erase(k.devices, did);
    std::erase(k.remote, did);
    std::optional<std::string> record;
    if (const auto note = k.notes.find(did); note != k.notes.end()) {
        // Copied out before the erase, which destroys the note it is read from.
        record = note->second.device;
        k.notes.erase(note);
    }
    if (!record || *record == own_record) return;
    // This identity's own note is gone by now, so a match means another identity shares the
    // hardware. With two browsers filed under one record, removing the first keeps the record and
    // removing the second lets it go.
    const bool still_named = std::ranges::any_of(k.notes, [&](const auto& n) { return n.second.device == record; });
    if (still_named) return;
    std::erase_if(k.hardware, [&](const keeper::Device& r) { return r.id == *record && !r.primary; });
}

std::string device_address(std::string_view did) {
    constexpr std::string_view prefix = "did:dht:";
    while (did.starts_with(prefix)) did.remove_prefix(prefix.size());
    return std::string(did);
}

}  // namespace

void refresh_owner_lists(Daemon& d) {
    // Read before the live map is entered, so the keeper is not consulted under the map's mutex.
    const auto owners = owner_dids(d);
    d.door_here().live.with([&](const DoorHere::LiveMap& live) {
        for (const auto& [address, space] : live) {
            // A space with `replica` set is a copy of one kept elsewhere; its owner list is left
            // as it is.
            const bool own = space->space.read([](const space::Space& r) { return !r.replica.has_value(); });
            if (own) space->access->owners.set(owners);
        }
    });
}

std::expected<std::vector<std::string>, RosterRefusal> set_roster(Daemon& d, std::string_view did, bool mine) {
    if (auto checked = check_identity(did); !checked) return std::unexpected(RosterRefusal{checked.error(), {}});
    const std::string who(did);
    // Only adding is checked against the book, so an identity that is also a contact can still be
    // taken out.
    if (mine) {
        for (const auto& contact : book(d)) {
            if (contact.did == who)
                return std::unexpected(RosterRefusal{
                    Error{ErrorKind::conflict, "that is " + contact.name +
                                                   "'s identity, a contact of yours, never a device of yours"},
                    contact.name});
        }
    }
    (void)ensure_hardware(d);
    // Fetched ahead of the edit, so the callback need not go back to the daemon while the keeper
    // is being written.
    const std::string own_record = this_device(d).id;
    auto saved = edit_keeper(d, [&](keeper::Keeper& k) {
        if (!mine) return remove_from(k, who, own_record);
        // Adding an identity twice leaves one entry; the owner lists are refreshed all the same.
        if (std::ranges::find(k.devices, who) == k.devices.end()) k.devices.push_back(who);
    });
    if (!saved) return std::unexpected(RosterRefusal{saved.error(), {}});
    if (!mine) {
        if (auto beacon = beacon_sync(d); !beacon)
            std::fprintf(stderr, "beacon: home has no way in from outside: %s\n", beacon.error().message.c_str());
        if (const auto home = home_address(d)) {
            const std::string row = "me/datakey/" + device_address(who);
            if (auto dropped = write_row_as(d, *home, row, std::nullopt, std::nullopt); !dropped)
                std::fprintf(stderr, "%s: its data key: %s\n", who.c_str(), dropped.error().message.c_str());
        }
    }
    refresh_owner_lists(d);
    return owner_dids(d);
}

}  // namespace tarnwick::daemon
