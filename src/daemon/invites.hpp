#pragma once
// Invitations and live links, as far as this build has them: what the rows
// area calls (a seam until that area is built), and the owner's list of the
// spaces joined here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/roles.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Tells a new member's home, in the background, of the invitation into a
// space of this profile. Seam: invitations are not built yet.
Result<void> tell_member(Daemon& d, std::string_view address, std::string_view did, roles::Role role);

// One free map (keys in byte order) per space of the vault's joined list
// whose copy lives on this device, in address order: the copy's view as
// the owner's pages show a joined space, its `link`, the sessions running
// here (`here`) beside the space's session rows, and its sync `status`,
// whose folder walk for `pending` runs only for a role above viewer. Fails
// only when the joined list cannot be read or decoded; a copy whose view
// does not build is left out. Blocking (a walk of each folder).
Result<json> joined_info(Daemon& d);

// ---- Invitations ----

// The link of a new invitation to a space, as one of its Managers gives
// it: "this device did not join <address>" for a space neither own nor kept
// here; "your home takes no invitations"; "a space has one owner, and it
// is not something to hand out" for the owner role; the manager role
// (`ensure_admin_of`); then the code is minted at the home.
Result<std::string> mint_invite(Daemon& d, std::string_view address, roles::Role role);
// Passes for an own space; in a copy, when the person holds admin or owner
// on its roster, else "inviting people to a space takes the manager role".
Result<void> ensure_admin_of(Daemon& d, std::string_view address);
// The id of the invitation a link carries: the lowercase hex BLAKE3 of the
// text after its last '+'; none without one.
std::optional<std::string> invite_id(std::string_view link);

// Keeps a new invitation at the person's home (expiring seven days on) and
// gives its link "#<home>:<home capability>+<code>". Seam: invitations are
// not built yet.
Result<std::string> mint_at_home(Daemon& d, std::string_view address, roles::Role role);
// The invitations this person received and has not answered, as objects
// each naming its space by `address`. Seam.
Result<json> invitations(Daemon& d);
// Takes the invitation to the space out of those received, settles it with
// the inviter's home and joins the space; puts it back when that fails.
// Seam.
Result<void> join_offered(Daemon& d, std::string_view address);
// Removes the first received invitation to the space and gives it; "no
// invitation to <address>" when none waits. Nothing reaches the inviter.
// Seam.
Result<json> take_out_invitation(Daemon& d, std::string_view address);

// An invitation as its inviter's home keeps it.
struct Invite {
    std::string home;
    std::string space;
    std::optional<std::string> to;
    std::optional<std::string> for_;  // JSON key "for"
    roles::Role role = roles::Role::viewer;
    std::uint64_t minted = 0;
    std::uint64_t expires = 0;

    // Compact JSON in field order; `to` and `for` left out when absent.
    std::string to_text() const;
};

// ---- Joining ----

// Makes this device's copy of the space a link names: the link's record key
// kept as "record_cap/<address>" when it differs from its door key, the
// door key in the vault's "joined" list (one hold of the vault lock from
// reading the list to writing it), and, unless a copy is kept here
// already, a fresh folder under "chats" (a chat) or "spaces" named by the
// trimmed name, else the address's first 8 characters, whose record is a
// viewer's copy joined now, paused when asked. Tells "joined" and has the
// sync engine fetch the space. Gives the address; the link's error, "this
// device keeps that space; there is nothing to join" for an own space, or
// the vault's or the folder's error. Blocks.
Result<std::string> join_as(Daemon& d, std::string_view link, std::optional<std::string_view> name,
                            std::optional<std::string_view> door, bool paused, std::optional<std::string_view> chat,
                            const std::vector<std::string>& with);
// Deletes the home's standing "me/left/" and "me/paused/" acts of the
// space, under the own-rows lock, noting each deletion as this device's
// own; nothing without a home or its own-rows key. A failed delete is the
// line "me: <address>: <error>". Blocks.
void joined_again(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
