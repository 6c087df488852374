#pragma once
// The door verbs with which other people reach a person at their home:
// presence, follows, knocks, mail, two-person chats, pointers and
// invitations; and INVITE.NEW, which belongs to any other space. The door
// checks the space, the caller and the daemon and hands the rest to the
// people subsystems. Request thread, after the gate; no lock of their own.

#include <optional>
#include <string_view>

#include "door/gate.hpp"
#include "model/roles.hpp"

namespace tarnwick::door {

// The role an invitation is minted for: "viewer" or nothing, "collaborator",
// "admin"; none for any other word.
std::optional<roles::Role> invite_role(std::string_view word);

Reply verb_home(Asked& asked);  // every verb of a person's home, and INVITE.NEW

}  // namespace tarnwick::door
