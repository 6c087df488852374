#include "daemon/book.hpp"

namespace tarnwick::daemon {

Result<bool> book_names(Daemon&, std::string_view) {
    return seam("the book of the people this person knows is not built yet");
}

Result<bool> book_blocks(Daemon&, std::string_view) {
    return seam("the book of the people this person knows is not built yet");
}

Result<void> read_followed_soon(Daemon&, std::string_view) {
    return seam("the followed are read by presence and the book, which are not built yet");
}

}  // namespace tarnwick::daemon
