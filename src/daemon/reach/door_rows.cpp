#include "daemon/reach/reach.hpp"

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/keeper.hpp"
#include "model/row_keys.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::uint64_t k_least_period = 5;

// This machine's row among the person's devices, when the keeper has one.
std::optional<std::string> own_uptime(Daemon& d) {
    const keeper::Keeper person = d.keeper();
    for (const auto& device : person.hardware)
        if (device.primary) return std::string(keeper::to_string(device.uptime));
    return std::nullopt;
}

}  // namespace

bool door_row_stands(const space::DoorRow& stored, const space::DoorRow& fresh, std::uint64_t period,
                     std::uint64_t now) {
    const std::uint64_t age = std::max(period, k_least_period);
    // `at` comes from the log: its sum saturates rather than wraps.
    const std::uint64_t until = stored.at > UINT64_MAX - age ? UINT64_MAX : stored.at + age;
    return stored.url == fresh.url && stored.executor == fresh.executor && stored.uptime == fresh.uptime &&
           stored.keeps == fresh.keeps && now < until;
}

Result<void> announce_door(Daemon& d, std::string_view address) {
    return announce_door(d, address, on_demand(d, address));
}

Result<void> announce_door(Daemon& d, std::string_view address, bool on_demand_only) {
    const std::string key = space::door_key(d.user_did(), device_did(d));
    const std::string base = d.public_base();
    space::DoorRow row;
    row.url = base + "/t/" + std::string(address);
    if (auto up = endpoint(d); !up) diag(address, "no door to announce: " + up.error().message);
    else row.executor = (*up)->facts("", base);
    row.at = d.env().now_ms() / 1000;
    const std::vector<store::Op> rows = TRY(cells(d, address, key));
    std::optional<space::DoorRow> stored;
    for (const auto& op : rows) {
        if (op.key != key) continue;
        if (op.value)
            if (auto read = space::DoorRow::parse(*op.value)) stored = std::move(*read);
        break;
    }
    row.uptime = own_uptime(d);
    if (on_demand_only) row.keeps = false;
    if (stored && door_row_stands(*stored, row, d.republish(), row.at)) return {};
    return write_row_as(d, address, key, row.to_text(), std::nullopt);
}

}  // namespace tarnwick::daemon
