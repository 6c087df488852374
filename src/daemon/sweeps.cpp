#include "daemon/sweeps.hpp"

#include <algorithm>
#include <memory>

#include "util/log.hpp"

namespace tarnwick::daemon {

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
