#pragma once
// Invitations and live links: the invitations kept at the person's home
// and spent there, the spaces joined from links and the owner's list of
// them, and what the rows area calls (a seam until that area is built).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/invites/forms.hpp"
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

// ---- Invitations kept at the home ----
// The record, the link and code forms and the marks are pure
// (invites/forms.hpp). What follows reads and writes the person's own rows
// of the home; every call blocks (the disk, a live store's lock) and reads
// now through the daemon's clock.

// The link of a new invitation to a space, as one of its Managers gives
// it: "this device did not join <address>" for a space neither own nor kept
// here; "your home takes no invitations"; "a space has one owner, and it
// is not something to hand out" for the owner role; the manager role
// (`ensure_admin_of`); then the code is minted at the home.
Result<std::string> mint_invite(Daemon& d, std::string_view address, roles::Role role);
// Passes for an own space; in a copy, when the person holds admin or owner
// on its roster, else "inviting people to a space takes the manager role".
Result<void> ensure_admin_of(Daemon& d, std::string_view address);

// Every readable "me/invite/" row, by invitation hash in ascending order;
// rows that do not open or read are passed over. Never fails.
std::map<std::string, Invite> invites(Daemon& d);
// The one "me/invite/<hash>" row, when it stands, opens and reads.
std::optional<Invite> invite_row(Daemon& d, std::string_view hash);
// A new invitation under a fresh code: the expired ones pruned first (the
// first failed deletion is the error, and nothing new is written), then
// the record kept for seven days from now. Gives the code.
Result<std::string> mint_code(Daemon& d, std::string_view address, std::string_view to, bool home,
                              roles::Role role);
// Keeps a new invitation at the person's home and gives its link
// "#<home>:<home capability>+<code>"; "an invitation is spent at your
// home, and this profile has none" without a home. An empty address is an
// invitation to connect.
Result<std::string> mint_at_home(Daemon& d, std::string_view address, roles::Role role);
// The home invitation of a code, while it is open (now before `expires`).
std::optional<Invite> home_invite(Daemon& d, std::string_view code);
// Removes the invitation row of a hash under the own-rows lock: the record
// it removed, none when none stood, or the deletion's error.
Result<std::optional<Invite>> take_invite_row(Daemon& d, std::string_view hash);

// Keeps a mark "<prefix><hash of code>" = [until, value], after deleting
// the marks under the prefix that no longer count (the first failed
// deletion is the error).
Result<void> remember(Daemon& d, std::string_view prefix, std::string_view code, std::uint64_t until,
                      const json& value);
// The value of the mark of a code, while it counts (now before its until).
std::optional<json> remembered(Daemon& d, std::string_view prefix, std::string_view code);
// Whether the code's spent mark counts.
bool invite_spent(Daemon& d, std::string_view code);

// The view of an open home invitation (`color`, `from`, `from_name`,
// `people`, `role`, `space`); none when there is none, or its space is no
// longer here.
std::optional<json> peek_invite(Daemon& d, std::string_view code);
// Spends a home invitation for the caller (`card` the redeemer's signed
// card as sent, or empty) and gives the redeem answer (`card`, `from`,
// `from_name`, `space`). Refuses "that is your own invitation" and "that
// invitation has been used, or has expired". The space's link and name are
// found before the code is spent; when the offer cannot be minted after,
// the invitation is written back unspent and the error given.
Result<json> connect(Daemon& d, std::string_view code, std::string_view caller, std::string_view card);
// Whether this device keeps the home as its own space (and so may spend
// its codes); a device serving a copy of the home answers 503 instead.
bool keeps_home(Daemon& d);

// ---- Live invites (built in invites/live*.cpp) ----

// The view of the open live invite when the code is its own; the error
// "this live invite is closed" for the last closed one; none for a code
// that is no live invite's, which is then looked up among those kept.
Result<std::optional<json>> live_peek(Daemon& d, std::string_view code);
// Puts the caller on the open live invite's waiting list; the error's
// text is answered 403.
Result<json> live_redeem(Daemon& d, std::string_view code, std::string_view caller, std::string_view card);

// ---- Received invitations ----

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
