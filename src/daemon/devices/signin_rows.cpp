// The sign-in rows of every device as the listing reads them; pure, so that
// the fuzz build takes it without the daemon.

#include <algorithm>
#include <map>

#include "daemon/devices/devices.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon {

namespace {

std::uint64_t signin_at(const ordered_json& item) {
    if (!item.is_object()) return 0;
    const auto at = item.find("at");
    return at != item.end() && at->is_number_unsigned() ? at->get<std::uint64_t>() : 0;
}

}  // namespace

std::vector<ordered_json> list_signins(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<ordered_json> out;
    for (const auto& [key, value] : rows) {
        auto parsed = parse_json(value);
        if (!parsed || !parsed->is_array()) continue;
        const std::string device = key.substr(std::min(key.size(), k_signin_prefix.size()));
        for (const json& element : *parsed) {
            // Members in byte order of their names: at, device, how, who.
            if (!element.is_object()) continue;  // never written by a device: nothing to list
            std::map<std::string, json> members;
            for (auto it = element.begin(); it != element.end(); ++it) members[it.key()] = *it;
            members["device"] = device;
            ordered_json item = ordered_json::object();
            for (auto& [name, member] : members) item[name] = std::move(member);
            out.push_back(std::move(item));
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ordered_json& a, const ordered_json& b) { return signin_at(a) > signin_at(b); });
    return out;
}

}  // namespace tarnwick::daemon
