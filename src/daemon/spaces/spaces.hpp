#pragma once
// Spaces at run time, as far as this build has them: the lookups that
// other areas call. The live map is real; raising, opening and leaving a
// space are seams until spaces at run time are built.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/spaces/take_down.hpp"
#include "model/space.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
}

namespace tarnwick::daemon {

class Daemon;

// The live space served here at exactly that address, or null. Never fails.
Result<std::shared_ptr<door::LiveSpace>> live_space(Daemon& d, std::string_view address);
// The live spaces of the `own` tier, copied from the live map. Never fails.
Result<std::vector<std::shared_ptr<door::LiveSpace>>> own_live_spaces(Daemon& d);
// The folder and record of the space this device keeps under the address,
// among the person's spaces and chats; not found when it keeps none, and
// another error when it keeps more than one or when the address of one of
// the person's spaces cannot be told and none matched. Blocks on the disk.
struct KeptSpace {
    std::filesystem::path folder;
    space::Space record;
};
Result<KeptSpace> space_at(Daemon& d, std::string_view address);
// Pushes a page message to the watchers of one live space's row store, as
// the writer "daemon"; nothing is stored.
Result<void> push_page_message(const std::shared_ptr<door::LiveSpace>& space, std::string_view message);

}  // namespace tarnwick::daemon

namespace tarnwick::daemon {

// ---- what the start asks of spaces at run time ----
// A space's shared JSON view (name, address, home, link_fragment, ...).
using SpaceInfo = json;

// How `open_announcing` treats the space's frame sessions: started at once,
// or left for the caller to start after every door is announced.
enum class OpenMode { full, start };

// True when the vault names a home that this device keeps no space for.
// Seam: needs the space model's folders and spaces at run time.
Result<bool> home_is_elsewhere(Daemon& d);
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
// Serves the copy kept here of someone else's space. Seam: as above.
Result<void> open_replica(Daemon& d, std::string_view address);
// Forgets a copy kept here: closes it, removes its folder and what this
// device kept for it. Seam: as above.
Result<void> leave_here(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
