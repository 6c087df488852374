// The manager check and the minting of an invitation for a space.

#include <algorithm>
#include <string>

#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/sign_in.hpp"
#include "store/sync_state.hpp"

namespace tarnwick::daemon {
namespace {

// Whether the copy's last exchange was refused because its link was reset
// while this person held no role there: the space's doors answer so only to
// someone removed, and a removed member's copy hears no roster after that,
// so its own still names them.
bool removed_from_copy(Daemon& d, std::string_view address) {
    const auto copy = replica_dir(d, address);
    if (!copy) return false;
    return store::sync::State::shared(copy->folder, d.env())->error.find(door::k_link_rotated) != std::string::npos;
}

}  // namespace

Result<void> ensure_admin_of(Daemon& d, std::string_view address) {
    if (space(d, address)) return {};
    const roles::MemberList roster = space_members(d, address);
    const roles::Member* me = roster.role_of(d.user_did());
    if (me && (me->role == roles::Role::admin || me->role == roles::Role::owner) && !removed_from_copy(d, address))
        return {};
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
