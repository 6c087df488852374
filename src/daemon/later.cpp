// The entry points of areas that later work builds: each says plainly what
// is missing (an Error of kind not_built) and is replaced by that work.

#include "daemon/sessions/sessions.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/published.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tasks.hpp"
#include "daemon/views.hpp"

namespace tarnwick::daemon {

}  // namespace tarnwick::daemon

