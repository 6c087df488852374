/*
 * Finds a space's signed record, opens it and turns it into ways. A lookup asks the publisher's
 * own map first and then the relays in order, and a packet that came from a relay and opened is
 * handed to `keep_record`. That file is read back through the same check as a relay's answer, so a
 * damaged copy counts as no copy. `doors_in_record` takes an opened record and shares its device
 * lookups through a cache on the daemon.
 */
#include "daemon/ways/records.hpp"

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/spaces/spaces.hpp"
#include "peer/locators.hpp"
#include "peer/reach.hpp"
#include "substrate/publisher.hpp"
#include "substrate/relay.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

// Opens a packet as a space record under the record capability, or plain
// when the record turns out not to be sealed.
hail::RecordResult<hail::FrameRecord> open_record(const hail::SignedPacket& packet,
                                                  const std::optional<hail::CapabilityKey>& cap) {
    if (!cap) return packet.open(nullptr);
    auto record = packet.open(&*cap);
    // Only NotSealed leads to a plain read. Any other error is passed on, so a sealed record that
    // the capability fails to open is reported as such.
    if (!record && record.error().kind == hail::RecordError::NotSealed) return packet.open(nullptr);
    return record;
}

}  // namespace

Result<hail::FrameRecord> resolve_record(Daemon& d, std::string_view address) {
    const std::string at(address);
    const auto cap = record_cap_for(d, address);
    // A record held by this device's publisher settles the lookup: if it fails to parse or open,
    // that error is returned and no relay is asked.
    if (auto held = d.publisher().records()->get(at)) {
        const hail::SignedPacket packet = TRY(hail::SignedPacket::from_relay(at, *held));
        return TRY(open_record(packet, cap));
    }
    for (const auto& relay : d.publisher().relays()) {
        auto packet = hail::relay::resolve(relay, at);
        // A relay that fails, or whose packet does not open, is passed over so that a later one
        // can still answer.
        if (!packet) continue;
        auto record = open_record(*packet, cap);
        if (!record) continue;
        // Kept only after it has opened, so an unreadable packet never replaces the file.
        keep_record(d, address, *packet);
        return std::move(*record);
    }
    return fail(ErrorKind::not_found, "no relay had a record for " + at);
}

std::vector<std::pair<std::string, std::optional<std::string>>> doors_in_record(Daemon& d,
                                                                                const hail::FrameRecord& record,
                                                                                std::string_view address) {
    // The cache handle and the relay list are captured by value, so the lookup does not reach back
    // into the daemon.
    auto cache = d.caches().record_doors;
    const std::vector<std::string> relays = d.publisher().relays();
    const hail::FrameRecord filled = peer::with_devices_from(
        record,
        [cache, relays](const std::string& device) -> std::optional<hail::Executor> {
            if (auto known = cache->get(device)) return *known;
            auto door = peer::device_door(relays, device);
            // Stored whatever the lookup gave, before it is returned.
            cache->put(device, door);
            return door;
        },
        d.env());
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    const auto here = lan_ip();
    for (const auto& executor : filled.executors) {
        const std::optional<std::string> device =
            executor.device_pk.empty() ? std::nullopt : std::optional<std::string>(executor.device_pk);
        // One executor can give several ways, and each carries the same device key.
        for (auto& way : peer::locators(executor, address, here)) out.emplace_back(std::move(way), device);
    }
    return out;
}

std::optional<std::filesystem::path> kept_path(Daemon& d, std::string_view address) {
    const auto copy = replica_dir(d, address);
    if (!copy) return std::nullopt;
    return copy->folder / "_meta" / "record";
}

std::optional<hail::SignedPacket> kept_record(Daemon& d, std::string_view address) {
    const auto path = kept_path(d, address);
    if (!path) return std::nullopt;
    auto bytes = read_file(*path, d.env());
    if (!bytes) return std::nullopt;
    auto packet = hail::SignedPacket::from_relay(address, as_bytes(*bytes));
    if (!packet) return std::nullopt;
    return std::move(*packet);
}

void keep_record(Daemon& d, std::string_view address, const hail::SignedPacket& packet) {
    // An equal sequence number is not rewritten: with 7 kept, 7 and 6 are ignored and 8 is
    // written. A missing or unverifiable file yields no kept packet, so any packet replaces it.
    if (auto kept = kept_record(d, address); kept && kept->seq >= packet.seq) return;
    const auto path = kept_path(d, address);
    if (!path) return;
    if (auto written = write_whole(*path, as_text(packet.body), {}, d.env()); !written)
        diag(address, "its record not kept: " + written.error().message);
}

}  // namespace tarnwick::daemon
