// Why a copy's published things wait for the owner's device: a record kept
// sealed while a file is published open, and a record that does not name
// this device's door.

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/published/things.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "rows/published.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/signed_packet.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

namespace tarnwick::daemon {
namespace {

// The last record of the space kept with its copy here, when it reads.
std::optional<hail::SignedPacket> kept_packet(Daemon& d, std::string_view address) {
    const auto copy = replica_dir(d, address);
    if (!copy) return std::nullopt;
    const auto kept = read_file(copy->folder / "_meta" / "record", d.env());
    if (!kept) return std::nullopt;
    auto packet = hail::SignedPacket::from_relay(address, as_bytes(*kept));
    if (!packet) return std::nullopt;
    return std::move(*packet);
}

bool waits_names_door(const hail::FrameRecord& record, const hail::Executor& door) {
    for (const auto& executor : record.executors) {
        if (!executor.device_pk.empty() && executor.device_pk == door.device_pk) return true;
        if (door.cert_hash && executor.cert_hash == door.cert_hash) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> waits_for_owner(Daemon& d, std::string_view address) {
    const auto signs = record_key_of(d, address);
    if (signs && *signs && is_owner(d, address)) return {};
    if (!live_space(d, address)) return {};
    const auto packet = kept_packet(d, address);
    if (!packet) return {};
    std::vector<std::string> out;
    auto record = packet->open(nullptr);
    const bool sealed = !record && record.error().kind == hail::RecordError::Sealed;
    const space::Published published = published_of(d, address);
    const bool any_open = std::ranges::any_of(
        published.files, [](const auto& row) { return row.second.kind() == space::Reach::Kind::open; });
    if (any_open && sealed) out.emplace_back("publish");
    if (!record)
        if (const auto cap = record_cap_for(d, address)) record = packet->open(&*cap);
    const auto door = own_door(d);
    if (!door || !record) return out;
    if (!waits_names_door(*record, *door)) out.emplace_back("device");
    return out;
}

}  // namespace tarnwick::daemon
