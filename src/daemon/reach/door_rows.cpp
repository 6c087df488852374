#include "daemon/reach/reach.hpp"

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/keeper.hpp"
#include "model/row_keys.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::uint64_t k_door_rows_least_period = 5;

// This machine's row among the person's devices, when the keeper has one.
std::optional<std::string> own_uptime(Daemon& d) {
    std::optional<std::string> uptime;
    d.read_keeper([&uptime](const keeper::Keeper& person) {
        for (const auto& device : person.hardware)
            if (device.primary) {
                uptime = std::string(keeper::to_string(device.uptime));
                return;
            }
    });
    return uptime;
}

// The executor's compact JSON, kept while the door's facts stay the same:
// the periodic refresh asks for it once per live space.
const std::string& executor_text(const hail::Executor& executor) {
    thread_local std::optional<std::pair<hail::Executor, std::string>> last;
    if (!last || last->first != executor) last.emplace(executor, to_compact(executor.to_json()));
    return last->second;
}

// Whether `at` is younger than the republish period (at least 5 s) at `now`.
bool young(std::uint64_t at, std::uint64_t period, std::uint64_t now) {
    const std::uint64_t age = std::max(period, k_door_rows_least_period);
    // `at` comes from the log: its sum saturates rather than wraps.
    return now < (at > UINT64_MAX - age ? UINT64_MAX : at + age);
}

// Whether the stored value stands: read as its text when it is this row's
// own text but for `at`, which is what this device writes; else parsed.
bool stored_stands(std::string_view stored, const space::DoorRow& fresh, std::uint64_t period) {
    const auto around =
        fresh.text_around_at(fresh.executor ? std::optional<std::string_view>(executor_text(*fresh.executor))
                                                     : std::nullopt);
    if (const auto at = space::DoorRow::at_within(stored, around)) return young(*at, period, fresh.at);
    const auto read = space::DoorRow::parse(stored);
    return read && door_row_stands(*read, fresh, period, fresh.at);
}

}  // namespace

bool door_row_stands(const space::DoorRow& stored, const space::DoorRow& fresh, std::uint64_t period,
                     std::uint64_t now) {
    return stored.url == fresh.url && stored.executor == fresh.executor && stored.uptime == fresh.uptime &&
           stored.keeps == fresh.keeps && young(stored.at, period, now);
}

Result<void> announce_door(Daemon& d, std::string_view address) {
    return announce_door(d, address, on_demand(d, address));
}

DoorAnnouncer DoorAnnouncer::of(Daemon& d) {
    return DoorAnnouncer{space::door_key(d.user_did(), device_did(d)), d.public_base(), own_uptime(d)};
}

Result<void> announce_door(Daemon& d, std::string_view address, bool on_demand_only) {
    return announce_door(d, address, on_demand_only, DoorAnnouncer::of(d));
}

Result<void> announce_door(Daemon& d, std::string_view address, bool on_demand_only, const DoorAnnouncer& as) {
    const std::string& key = as.key;
    space::DoorRow row;
    row.url.reserve(as.base.size() + address.size() + 3);
    row.url.append(as.base).append("/t/").append(address);
    if (auto up = endpoint(d); !up) diag(address, "no door to announce: " + up.error().message);
    else row.executor = (*up)->facts("", as.base);
    row.at = d.env().now_ms() / 1000;
    row.uptime = as.uptime;
    if (on_demand_only) row.keeps = false;
    // The stored row is read where it lies, under the store's lock.
    bool stands = false;
    TRY(with_cells(d, address, key, [&](std::span<const store::OpRef> ops, std::string_view presented) {
        for (const auto& op : ops) {
            if (presented.size() + op.key.size() != key.size() || !key.starts_with(presented) ||
                !key.ends_with(op.key))
                continue;
            stands = op.value && stored_stands(*op.value, row, d.republish());
            return;
        }
    }));
    if (stands) return {};
    return write_row_as(d, address, key, row.to_text(), std::nullopt);
}

}  // namespace tarnwick::daemon
