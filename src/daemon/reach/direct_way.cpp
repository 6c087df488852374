// The seam between the router loop and the keeping of the door's direct
// ways: adding a public way to the running door's list, withdrawing it, and
// signing again the records that carry the list belong to the network
// watch, which is not built yet. Until it is, nothing changes and the
// caller is told so.

#include "daemon/reach/reach.hpp"

namespace tarnwick::daemon {

Result<void> set_direct(Daemon&, std::string_view, bool) {
    return seam("the public direct ways of the door are not kept yet");
}

}  // namespace tarnwick::daemon
