// The entry points that the start and the stop need of areas later work
// builds: each says plainly what is missing (an Error of kind not_built)
// and is replaced by that work.

#include "daemon/chats/chats.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/loops.hpp"
#include "daemon/published/published.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sweeps.hpp"
#include "daemon/tap.hpp"

namespace tarnwick::daemon {
Result<void> end_previews(Daemon&) { return seam("previews belong to tools and previews, which are not built yet"); }

}  // namespace tarnwick::daemon
