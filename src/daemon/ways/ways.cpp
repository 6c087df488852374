/*
 * Answers questions about a space from its index and its door rows. Addresses come from a copy's
 * record or from the space key, with a cache on the daemon in between. `keepers_of` and
 * `listed_doors` follow one pattern: they copy what they need out of the log inside `from_log`,
 * then filter by name and age on the copies. Both apply the same age rule, so a change to it
 * belongs in both.
 */
#include "daemon/ways/ways.hpp"

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/doors_seats.hpp"
#include "model/row_keys.hpp"
#include "rows/roster.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::daemon {

Result<std::string> address_of_index(Daemon& d, std::uint64_t index) {
    if (auto known = d.space_address(index)) return std::move(*known);
    const hail::SigningKey key = TRY(space_key(d, index));
    std::string address = key.address();
    // Reached only once the key was had, so a failed read is not remembered and the next call
    // tries again.
    d.remember_space_address(index, address);
    return address;
}

Result<std::string> address_of(Daemon& d, const space::Space& record) {
    if (record.replica) return record.replica->address;
    return address_of_index(d, record.index);
}

// A row's name is the person, then "#", then the device. The part before "#" is looked up on the
// roster, and a name without "#" is looked up whole.
Keepers keepers_of(Daemon& d, std::string_view address) {
    const std::string me = device_name(d);
    const std::string space(address);
    struct Read {
        std::map<std::string, space::DoorRow> doors;
        roles::MemberList roster;
    };
    const Read read = from_log(d, address, [&space](const store::Store& rows) {
        return Read{space::doors_in(rows), roles::roster_of(rows, space)};
    });
    // Row times are compared in seconds, so the clock's milliseconds are divided down.
    const std::uint64_t now = d.env().now_ms() / 1000;
    Keepers out;
    for (const auto& [name, row] : read.doors) {
        if (name == me) continue;
        // The door row of someone no longer in the space keeps nothing of it
        // that syncs.
        if (!read.roster.role_of(std::string_view(name).substr(0, name.find('#')))) continue;
        // The first test keeps the sum from wrapping round to a small number. The limit is
        // 2,592,000 seconds: at a `now` of 10,000,000, a row from 7,408,000 counts and one from
        // 7,407,999 does not. A time in the future counts as recent.
        const bool recent = row.at > UINT64_MAX - k_door_listed_seconds || row.at + k_door_listed_seconds >= now;
        if (!recent) continue;
        if (row.keeps.value_or(true)) ++out.full;
        else ++out.on_demand;
    }
    return out;
}

std::vector<hail::Executor> listed_doors(Daemon& d, std::string_view address, OwnDoor own) {
    // Stays empty when the own row is to be kept, which turns off the name test in the loop.
    std::optional<std::string> me;
    if (own == OwnDoor::left_out) me = device_name(d);
    const std::string space(address);
    struct Read {
        std::optional<std::string> owner;
        std::map<std::string, space::DoorRow> doors;
    };
    const Read read = from_log(d, address, [&space](const store::Store& rows) {
        Read out;
        if (auto owner = roles::owner_in(rows, space)) out.owner = owner->did;
        out.doors = space::doors_in(rows);
        return out;
    });
    const std::uint64_t now = d.env().now_ms() / 1000;
    std::vector<space::DoorPair> kept;
    for (const auto& [name, row] : read.doors) {
        if (me && name == *me) continue;
        if (!row.executor) continue;
        // `at` comes from other devices: the sum saturates.
        const bool recent = row.at > UINT64_MAX - k_door_listed_seconds || row.at + k_door_listed_seconds >= now;
        if (recent) kept.emplace_back(name, row);
    }
    // A view into `read.owner`, so `read` must outlive the ranking call.
    const std::optional<std::string_view> owner =
        read.owner ? std::optional<std::string_view>(*read.owner) : std::nullopt;
    return space::rank_doors(kept, owner, now, [](const space::DoorPair& door) -> std::optional<hail::Executor> {
        const auto parts = space::device_parts(door.first);
        if (!parts || !door.second.executor) return std::nullopt;
        hail::Executor out = *door.second.executor;
        // The device key is taken from the row's name and overwrites whatever key the row's
        // executor carries.
        out.device_pk = std::string(parts->second);
        return out;
    });
}

}  // namespace tarnwick::daemon
