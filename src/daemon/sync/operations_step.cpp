// The operations of one exchange with one door: the space's rows, then its
// file rows, one SYNC each, and what the freshly merged rows say.

#include "daemon/sync/steps.hpp"
#include "model/row_keys.hpp"
#include "peer/exchange.hpp"
#include "rows/roster.hpp"
#include "rows/row_auth.hpp"
#include "rows/row_readers.hpp"
#include "rows/seat_rows.hpp"

namespace tarnwick::daemon {

bool door_writes(const store::Store& rows, std::string_view space, const std::optional<std::string>& device,
                 std::string_view person) {
    // Only the owner's doors come without a device: the door the copy
    // joined through, and a way the owner's record lists without one.
    if (!device) return true;
    const auto parts = space::device_parts(*device);
    // The ways of a space name a door by its device key alone (the key its
    // marks are kept under): any live door row for that device, the
    // person's or a writer's, lets it hand rows over.
    if (!parts) return roles::copy_writes(rows, space, *device, person);
    // The whole name, not its device half: another member's row naming a
    // device of the same name says nothing of this door.
    const auto row = rows.get(space::door_key(parts->first, parts->second));
    if (!row || row->is_deletion()) return false;
    if (!person.empty() && parts->first == person) return true;
    const roles::MemberList roster = roles::roster_of(rows, space);
    const roles::Member* entry = roster.role_of(parts->first);
    return entry && entry->role > roles::Role::viewer;
}

peer::PeerResult<OpsDone> exchange_ops(const std::vector<ShelfStore>& shelves, const DoorAt& door,
                                       DoorMarks& door_marks) {
    OpsDone out;
    const std::string peer = peer_key(door.device, door.way);
    const peer::Door at{door.way, door.address, door.key, door.token};
    for (const auto& [name, log] : shelves) {
        const bool rows = name.empty();
        // The rows are judged as they stand when the door's are merged; the
        // other shelves by what the merged rows said.
        const peer::TrustTest trusted = [&](const store::Store& s) {
            return rows ? door_writes(s, door.address, door.device, door.person) : out.writes;
        };
        peer::Synced synced = TRY(peer::exchange(*log, name, at, peer, {}, trusted, out.removals));
        out.sent[name] = synced.sent;
        out.merged += synced.taken;
        if (rows) {
            auto held = log->lock();
            out.writes = door_writes(*held, door.address, door.device, door.person);
            out.links = space::links_in(*held);
            out.seat_addresses = space::frame_addresses(*held);
            out.removals = roles::others_removed(roles::removals_in(*held, door.address), door.person);
        } else {
            out.want = std::move(synced.want);
            door_marks.set(std::move(synced.marks));
        }
    }
    return out;
}

}  // namespace tarnwick::daemon
