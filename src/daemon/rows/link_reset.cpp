// Resetting a space's link: a new capability key, sealed to each member in
// the space's "settings/cap" row, so that a member who left, and anyone who
// held the old link, reach the space's doors no more once the old key's
// grace ends.

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/members.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/spaces/spaces.hpp"
#include "rows/roster.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::daemon {

namespace {

// What the reset reads of the space's rows before it makes the key.
struct ResetReading {
    std::uint64_t next = 0;  // 0 when the rows cannot be read
    std::optional<roles::Role> role;
    std::vector<std::string> members;
};

}  // namespace

Result<void> rotate(Daemon& d, std::string_view address) {
    const KeptSpace kept = TRY(space_any(d, address));
    const std::string me = d.user_did();
    const std::string at(address);
    ResetReading reading;
    with_row_log(d, address, [&](const store::Store& rows) {
        const auto cap = space::cap_row_in(rows);
        reading.next = cap ? cap->n + 1 : 1;
        const roles::MemberList roster = roles::roster_of(rows, at);
        if (const roles::Member* mine = roster.role_of(me)) reading.role = mine->role;
        for (const auto& member : roster.members)
            if (std::find(reading.members.begin(), reading.members.end(), member.did) == reading.members.end())
                reading.members.push_back(member.did);
    });
    // This device takes the new key from the row too: a roster that names
    // no owner row would otherwise leave it answering to the old key alone.
    if (std::find(reading.members.begin(), reading.members.end(), me) == reading.members.end())
        reading.members.push_back(me);
    if (kept.record.replica && (!reading.role || *reading.role < roles::Role::collaborator))
        return fail(ErrorKind::forbidden, "resetting the link takes the editor role");
    const auto key = hail::CapabilityKey::generate();
    space::CapRow row;
    row.n = reading.next;
    row.keys = TRY(seal_cap(key, row.n, reading.members));
    TRY(write_row_as(d, address, space::k_cap_row, row.to_text(), std::nullopt));
    apply_cap_row(d, address);
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon
