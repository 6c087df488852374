#pragma once
// Spaces at run time, as far as this build has them: the lookups of spaces
// that every other area calls and the live map; the record edit, the
// capability keys and the space and record keys of a space; taking spaces
// down. Raising, opening and leaving a space are seams until spaces at run
// time are built. Other areas include this header only.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/spaces/caps.hpp"
#include "daemon/spaces/lookups.hpp"
#include "daemon/spaces/record_edits.hpp"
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

// ---- what the start asks of spaces at run time ----
// A space's shared JSON view (name, address, home, link_fragment, ...).
using SpaceInfo = json;

// How `open_announcing` treats the space's frame sessions: started at once,
// or left for the caller to start after every door is announced.
enum class OpenMode { full, start };

// Makes the home space when there is none.
// Seam: spaces at run time are not built yet.
Result<SpaceInfo> ensure_home(Daemon& d);
// Makes an own space with this name. Seam: as above.
Result<SpaceInfo> create_space_as(Daemon& d, std::string_view name);
// The folder of a space made here, from its shared view.
// Seam: as above.
Result<std::filesystem::path> space_folder_of(Daemon& d, const SpaceInfo& info);
// Marks a space online (or not) and opens (or closes) it. Seam: as above.
Result<void> set_online(Daemon& d, std::string_view address, bool online);
// Raises, serves and announces one own space. Seam: as above.
Result<SpaceInfo> open_announcing(Daemon& d, std::string_view address, OpenMode mode);
// Closes an own space open here and opens it again, so that its published
// record takes what changed. Seam: as above.
Result<void> reopen(Daemon& d, std::string_view address);
// Serves the copy kept here of someone else's space. Seam: as above.
Result<void> open_replica(Daemon& d, std::string_view address);
// Forgets a copy kept here: closes it, removes its folder and what this
// device kept for it. Seam: as above.
Result<void> leave_here(Daemon& d, std::string_view address);

// Mirrors on the live space the sessions of a space held for others.
// Seam: as above.
Result<void> mirror_held(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
