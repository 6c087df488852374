#include "daemon/seats/take_seats.hpp"

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/spaces.hpp"
#include "peer/hello.hpp"
#include "peer/verbs.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

// The key in the vault as it is, even where the record names another
// address: a key held here is one this device can sit on.
std::optional<std::string> held_address(Daemon& d, std::string_view address, const std::string& seat) {
    std::lock_guard lock(d.vault_lock());
    const auto stored = d.vault().get(seat_key_slot(address, seat));
    if (!stored || stored->size() != 32) return std::nullopt;
    return hail::SigningKey(std::span<const std::uint8_t, 32>(stored->data(), 32)).address();
}

// The first way whose door names a non-empty seat; none when no way does.
std::optional<std::string> search(const std::vector<std::string>& ways, const std::string& id,
                                  const SeatAsking& asking) {
    for (const auto& way : ways) {
        auto found = asking.ask(way, id);
        if (found && *found && !(*found)->empty()) return **found;
    }
    return std::nullopt;
}

SeatAsking real_asking(Daemon& d, std::string_view address) {
    SeatAsking out;
    const std::string space(address);
    out.ways = [&d, space] { return ways_of(d, space); };
    out.ask = [&d, space](const std::string& way, const std::string& id) -> Result<std::optional<std::string>> {
        const hail::CapabilityKey cap = TRY(space_cap(d, space));
        const Signer mine = signer(d);
        const peer::Signer as{mine.did, mine.delegation, mine.key};
        auto token = peer::sign_in(way, space, cap, as);
        if (!token) return fail(ErrorKind::unavailable, "the door did not let this device in");
        auto seat = peer::seat(peer::Door{way, space, cap, *token}, id, std::nullopt);
        if (!seat) return fail(ErrorKind::unavailable, "the door gave no seat");
        return *seat;
    };
    return out;
}

}  // namespace

std::vector<std::string> owner_ways(const std::vector<ExchangeWay>& ways) {
    std::vector<std::string> out;
    for (const auto& way : ways)
        if (way.owner_door) out.push_back(way.way);
    return out;
}

Result<void> take_seats(Daemon& d, std::string_view address) { return take_seats_with(d, address, real_asking(d, address)); }

Result<void> take_seats_with(Daemon& d, std::string_view address, const SeatAsking& asking) {
    auto kept = replica_dir(d, address);
    if (!kept) return {};
    space::Space record = kept->record;
    const space::Space before = record;
    const KnownSeats known = TRY(known_seats(d, address));
    bool changed = TRY(seat_known(d, record, known));

    std::optional<std::vector<std::string>> ways;
    for (const std::string& id : {page_frame(record), default_view(record)}) {
        const auto current = record.seat(id);
        if (const auto local = held_address(d, address, id)) {
            if (current != local) {
                record.seats[id] = *local;
                changed = true;
            }
            continue;
        }
        if (current) continue;
        if (!ways) ways = owner_ways(asking.ways());
        TRY(space_cap(d, address));
        if (auto found = search(*ways, id, asking)) {
            record.seats[id] = *found;
            changed = true;
        }
    }
    if (!changed) return {};
    const auto moved = seats_moved(before, record);
    // A failed save is tried again at the next call.
    (void)save_seats_moved(d, address, moved);
    return {};
}

}  // namespace tarnwick::daemon
