#pragma once
// Spaces at run time, as far as this build has them: the lookups that
// other areas call. Each is a seam until spaces at run time and the door
// that serves them are built.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "model/space.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
struct LiveSpace;
}

namespace tarnwick::daemon {

class Daemon;

// The live space served here at the address, or none.
// Seam: live spaces are kept by the door server, not built yet.
Result<std::shared_ptr<door::LiveSpace>> live_space(Daemon& d, std::string_view address);
// The live spaces of the person's own tier, copied from the live map.
// Seam: as above.
Result<std::vector<std::shared_ptr<door::LiveSpace>>> own_live_spaces(Daemon& d);
// The folder and record of the space this device keeps under the address,
// among the person's spaces and chats; an error when it keeps none or more
// than one. Blocks on the disk.
struct KeptSpace {
    std::filesystem::path folder;
    space::Space record;
};
Result<KeptSpace> space_at(Daemon& d, std::string_view address);
// Pushes a page message to one live space's row store watchers.
// Seam: as above.
Result<void> push_page_message(const std::shared_ptr<door::LiveSpace>& space, std::string_view message);

}  // namespace tarnwick::daemon
