// A copy's space record signed again by another device of an owner, when
// the one on the relays has grown stale, with this device's door first.

#include <algorithm>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/published/things.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "rows/settings_rows.hpp"

namespace tarnwick::daemon {
namespace {

// The device part of "did:dht:<user>#<device>": none unless both sides of
// the first "#" hold something and the device part no "/".
std::optional<std::string> device_part(std::string_view name) {
    const std::size_t hash = name.find('#');
    if (hash == std::string_view::npos || hash == 0) return std::nullopt;
    const std::string_view part = name.substr(hash + 1);
    if (part.empty() || part.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(part);
}

// The first door of that device moved to the front, the others' order kept.
void own_door_first(std::vector<hail::Executor>& doors, std::string_view device) {
    const auto it = std::find_if(doors.begin(), doors.end(),
                                 [&](const hail::Executor& e) { return e.device_pk == device; });
    if (it != doors.end()) std::rotate(doors.begin(), it, it + 1);
}

}  // namespace

Result<void> refresh_record(Daemon& d, std::string_view address) {
    const auto key = record_key_of(d, address);
    if (!key || !key->has_value()) return {};  // this device cannot sign for it
    if (space(d, address)) return {};          // own spaces are published by their opening
    if (!is_owner(d, address)) return {};
    const std::string mark = "record:" + std::string(address);
    if (d.caches().fresh.contains(mark)) return {};
    const std::uint64_t now = d.env().now_ms() / 1000;
    const std::uint64_t period = std::max<std::uint64_t>(d.republish(), 5);
    // A record that cannot be resolved counts as stale.
    if (auto current = resolve_record(d, address); current && now < current->published_at + period) return {};

    std::vector<hail::Executor> doors = listed_doors(d, address, OwnDoor::kept);
    if (doors.empty()) return fail(ErrorKind::unavailable, "no door of this space is fresh enough to list");
    if (const auto part = device_part(device_name(d))) own_door_first(doors, *part);
    const space::Settings settings =
        from_log(d, address, [](const store::Store& rows) { return space::settings_in(rows); });

    const hail::Executor& first = doors.front();
    hail::DoorSpec spec{hail::SigningKey((*key)->bytes().view())};
    spec.hours = hours_or_default(settings.hours.value_or(""));
    spec.direct_addrs = hail::publisher::shared(first.direct_addrs);
    spec.relay_url = hail::publisher::shared(first.relay_url);
    // The first door's hash is not copied: its executor carries its own.
    spec.envelope_base = first.envelope_base;
    spec.executors = hail::publisher::shared(std::move(doors));
    spec.capability = hail::publisher::shared(record_seal(d, address));

    // Put before publishing: a failed publish waits for the mark to lapse.
    d.caches().fresh.put(mark);
    TRY(d.publisher().publish_with(spec, hail::Door::open, hail::Own::left_out));
    return {};
}

}  // namespace tarnwick::daemon
