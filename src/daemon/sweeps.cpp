#include "daemon/sweeps.hpp"

#include <algorithm>
#include <memory>

#include "daemon/daemon.hpp"
#include "rows/roster.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {

Result<std::vector<std::string>> member_dids(Daemon& d, std::string_view address,
                                             const std::filesystem::path& folder) {
    // Spaces are not live in this build, so their row stores are closed and
    // are read where they lie.
    const auto paths = TRY(door::shelf_paths(folder, door::Shelf{door::Shelf::Rows{}}));
    std::error_code ec;
    if (!std::filesystem::exists(paths.log, ec)) return std::vector<std::string>{};
    auto store = store::Store::open_as_is(paths.log, paths.meta, "roster", d.env());
    if (!store) return std::unexpected(store.error().to_error());
    return roles::roster_of(*store, address).dids();
}

CardTest membership_test(const std::vector<std::string>& addresses,
                         const std::function<Result<std::vector<std::string>>(std::string_view)>& members) {
    // None: the members could not be read, so every card there stays.
    auto map = std::make_shared<std::map<std::string, std::optional<std::vector<std::string>>, std::less<>>>();
    for (const auto& address : addresses) {
        auto read = members(address);
        if (read) (*map)[address] = std::move(*read);
        else if (read.error().kind == ErrorKind::not_found) (*map)[address] = std::vector<std::string>{};
        else (*map)[address] = std::nullopt;
    }
    return [map](std::string_view address, std::string_view did) {
        auto it = map->find(address);
        if (it == map->end()) return false;
        if (!it->second) return true;
        return std::find(it->second->begin(), it->second->end(), did) != it->second->end();
    };
}

Result<void> sweep_cards(Daemon&) {
    return seam("other people's cards are kept by the roles and access rules area, which is not built yet");
}

Result<void> sweep_tools(Daemon&) {
    return seam("the home's tools are kept by tools and previews, which are not built yet");
}

}  // namespace tarnwick::daemon
