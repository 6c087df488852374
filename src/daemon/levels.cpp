#include "daemon/levels.hpp"

#include "daemon/daemon.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "rows/published.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::daemon {

Result<std::vector<space::Entry>> level(Daemon& d, std::string_view address, std::string_view folder) {
    // A space served here is found in the live map; only the others need
    // the records read.
    const auto live = live_space(d, address);
    std::filesystem::path space_folder;
    if (live) {
        space_folder = live->folder;
    } else {
        const KeptSpace kept = TRY(space_any(d, address));
        space_folder = kept.folder;
    }
    std::vector<space::Entry> entries = space::list_level(space_folder / std::string(folder), d.env());
    // The link rows and the published rows in one hold of the row log; a
    // log that cannot be read shows neither.
    space::Links links;
    space::Published published;
    if (auto log = hold(d, live, space_folder, door::Shelf{door::Shelf::Rows{}}); log && *log) {
        auto rows = (*log)->lock();
        links = space::links_in(*rows);
        published = space::Published::of(*rows);
    }
    space::with_links(entries, links, folder);
    space::mark_published(entries, folder, published);
    return entries;
}

}  // namespace tarnwick::daemon
