#include "daemon/daemon.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/listing.hpp"
#include "model/space.hpp"

namespace tarnwick::daemon {

std::optional<std::string> linked_at(Daemon& d, std::string_view address, std::string_view path) {
    if (auto row = space::link_over(links_of(d, address), path)) return std::move(row->first);
    auto kept = space_any(d, address);
    if (!kept) return std::nullopt;
    return space::linked_on_disk(kept->folder, path, d.env());
}

}  // namespace tarnwick::daemon
