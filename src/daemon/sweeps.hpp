#pragma once
// The clean-ups of every start, once every space is open: other
// people's cards lose the spaces in which their person is no longer a
// member here (and go when they are left in none), and tools in the home
// go when their space is gone from this device and they were left or not
// opened for 30 days. Staging files of abandoned uploads go at start and on
// every sync tick.
//
// Blocking (stores, the cards folder); run on the blocking pool inside the
// start. What cannot be read is left as it is.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The member identities of the space at `folder`, owners included, in
// roster order, read from its row store (the live one when the space is
// live here); none when it has no rows yet.
Result<std::vector<std::string>> member_dids(Daemon& d, std::string_view address,
                                             const std::filesystem::path& folder);

// Whether a card keeps one of its spaces: its person is a member there.
using CardTest = std::function<bool(std::string_view address, std::string_view did)>;

// The membership each address of the cards has here: a space not held here
// keeps nobody; a space whose members cannot be read keeps everybody, so a
// passing read failure never removes a card.
CardTest membership_test(const std::vector<std::string>& addresses,
                         const std::function<Result<std::vector<std::string>>(std::string_view)>& members);

// The members of the space kept here at the address: not found when none
// is; an error when it cannot be told or read.
Result<std::vector<std::string>> members_here(Daemon& d, std::string_view address);

// Drops from every card the spaces where its person is no longer a member
// here; a card left in none goes with its files. Never fails.
Result<void> sweep_cards(Daemon& d);
// Drops the home's tools seated for a space not held here once the person
// left it (the home's "me/left/" row stands) or, added over 30 days ago, it
// was not opened in the last 30 days; the chat frame's sessions stay.
// Never fails.
Result<void> sweep_tools(Daemon& d);

// Removes the staging files of every space folder here (own spaces, copies
// and chats) that nobody touched for a day (`store::sync::sweep_staging`,
// on the daemon's Env clock): at start and on every sync tick. Never fails.
Result<void> sweep_staged(Daemon& d);

}  // namespace tarnwick::daemon
