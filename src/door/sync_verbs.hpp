#pragma once
// The door verbs that keep copies of a space level, carry signals between
// the pages and devices that share it, and run its frame sessions; and the
// delivery of a push to a table's watchers. They run on the request's
// thread after the gate; none holds a lock of its own, and a store's guard
// is held only while it is read, written or told.

#include <string_view>

#include "door/gate.hpp"
#include "store/shelf.hpp"

namespace tarnwick::door {

inline constexpr std::size_t k_push_max = 16'384;
inline constexpr std::string_view k_push_sent = "that push was already sent";
inline constexpr std::string_view k_push_slow = "too many pushes; slow down";

// Tells whoever listens on the shelf's store, when it is open here, that
// the sender pushed the text; true when someone was listening.
bool deliver_push(const LiveSpace& live, const Shelf& shelf, std::string_view sender, std::string_view text);

Reply verb_sync_nudge(Asked& asked);
Reply verb_sync_level(Asked& asked);
Reply verb_push_fwd(Asked& asked);
Reply verb_here_watch(Asked& asked);
Reply verb_page_error(Asked& asked);
Reply verb_own_file(Asked& asked);  // OWN.FILE, OWN.PUT
Reply verb_post(Asked& asked);
Reply verb_frame_open(Asked& asked);
Reply verb_session_run(Asked& asked);

}  // namespace tarnwick::door
