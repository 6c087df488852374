#include "daemon/book.hpp"

#include <algorithm>

#include "daemon/people/people.hpp"

namespace tarnwick::daemon {

Result<bool> book_names(Daemon& d, std::string_view did) {
    const auto contacts = book(d);
    return std::ranges::any_of(contacts, [&](const roles::Contact& c) { return c.did == did; });
}

Result<bool> book_blocks(Daemon&, std::string_view) {
    return seam("the people this person blocked are not built yet");
}

Result<void> read_followed_soon(Daemon&, std::string_view) {
    return seam("the followed are read by presence and the book, which are not built yet");
}

}  // namespace tarnwick::daemon
