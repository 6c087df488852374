#pragma once
// What passing a chat's pushes on asks of the person's people: whether the
// book names someone (people/people.hpp), and whether they are blocked (a
// seam until blocking is built).

#include <string_view>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Whether the book names the person (a DID) as one whose home this
// person's chats may reach.
Result<bool> book_names(Daemon& d, std::string_view did);
// Whether the person blocked that identity (a DID). Seam: blocking is not
// built yet.
Result<bool> book_blocks(Daemon& d, std::string_view did);

// Reads a person just followed on another device of this person's soon,
// rather than at the next round of reading the followed. Seam: the book is
// not built yet.
Result<void> read_followed_soon(Daemon& d, std::string_view did);

}  // namespace tarnwick::daemon
