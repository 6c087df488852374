#include "daemon/levels.hpp"

#include "daemon/daemon.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "rows/published.hpp"

namespace tarnwick::daemon {

Result<std::vector<space::Entry>> level(Daemon& d, std::string_view address, std::string_view folder) {
    const KeptSpace kept = TRY(space_any(d, address));
    std::vector<space::Entry> entries = space::list_level(kept.folder / std::string(folder), d.env());
    space::with_links(entries, links_of(d, address), folder);
    const space::Published published =
        from_log(d, address, [](const store::Store& log) { return space::Published::of(log); });
    space::mark_published(entries, folder, published);
    return entries;
}

}  // namespace tarnwick::daemon
