// The manager check and the minting of an invitation for a space.

#include <algorithm>
#include <string>

#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"

namespace tarnwick::daemon {

Result<void> ensure_admin_of(Daemon& d, std::string_view address) {
    if (space(d, address)) return {};
    const roles::MemberList roster = space_members(d, address);
    const roles::Member* me = roster.role_of(d.user_did());
    if (me && (me->role == roles::Role::admin || me->role == roles::Role::owner)) return {};
    return fail(ErrorKind::forbidden, "inviting people to a space takes the manager role");
}

Result<std::string> mint_invite(Daemon& d, std::string_view address, roles::Role role) {
    const KeptSpace kept = TRY(space_any(d, address));
    if (kept.record.home) return fail(ErrorKind::invalid, "your home takes no invitations");
    if (role == roles::Role::owner)
        return fail(ErrorKind::invalid, "a space has one owner, and it is not something to hand out");
    TRY(ensure_admin_of(d, address));
    return mint_at_home(d, address, role);
}

}  // namespace tarnwick::daemon
