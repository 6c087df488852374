#pragma once
// Spaces at run time: the lookups of spaces that every other area calls
// and the live map; the record edit, the capability keys and the space and
// record keys of a space; raising a space into a live one; opening,
// announcing and closing the person's own spaces; serving the copies kept
// for others; pausing, leaving and creating spaces, and the home; taking
// spaces down. Other areas include this header only.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/spaces/announce.hpp"
#include "daemon/spaces/caps.hpp"
#include "daemon/spaces/creating.hpp"
#include "daemon/spaces/leaving.hpp"
#include "daemon/spaces/live_doors.hpp"
#include "daemon/spaces/lookups.hpp"
#include "daemon/spaces/opening.hpp"
#include "daemon/spaces/raise.hpp"
#include "daemon/spaces/record_edits.hpp"
#include "daemon/spaces/replicas.hpp"
#include "daemon/spaces/space_keys.hpp"
#include "daemon/spaces/take_down.hpp"
#include "model/space.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
}

namespace tarnwick::daemon {

class Daemon;

// Pushes a page message to the watchers of one live space's row store, as
// the writer "daemon"; nothing is stored.
Result<void> push_page_message(const std::shared_ptr<door::LiveSpace>& space, std::string_view message);

}  // namespace tarnwick::daemon
