/*
 * Two yes-or-no lookups by DID over the person's book and blocks; an empty book names nobody.
 */
#include "daemon/book.hpp"

#include <algorithm>

namespace tarnwick::daemon {

Result<bool> book_names(Daemon& d, std::string_view did) {
    const auto contacts = book(d);
    return std::ranges::any_of(contacts, [&](const roles::Contact& c) { return c.did == did; });
}

Result<bool> book_blocks(Daemon& d, std::string_view did) { return is_blocked(d, did); }

}  // namespace tarnwick::daemon
