#pragma once
// What passing a chat's pushes on asks of the person's people: whether the
// book names someone and whether they are blocked (people/people.hpp,
// which also reads a person followed on another device soon).

#include <string_view>

#include "daemon/people/people.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Whether the book names the person (a DID) as one whose home this
// person's chats may reach.
Result<bool> book_names(Daemon& d, std::string_view did);
// Whether the person blocked that identity (a DID).
Result<bool> book_blocks(Daemon& d, std::string_view did);

}  // namespace tarnwick::daemon
