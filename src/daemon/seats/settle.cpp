// Settling a space's seats after its rows changed: the record adopts the
// seats this person's rows announce, sessions of an own space get seats,
// this person's seat rows follow, and the keys go to the person's shared
// devices that host their sessions.

#include <iostream>
#include <set>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/doors_seats.hpp"
#include "model/keeper.hpp"
#include "rows/row_readers.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {
namespace {

std::string id_of(const std::string& key_rest) { return key_rest.substr(0, key_rest.find('/')); }

// Who may name a page seat that is not this person's: nobody in an own
// space (its page seats are the person's own), the space's owners in a
// copy, so that a member cannot seat the page on a key of theirs.
bool may_name_page(const std::set<std::string>& owners, const space::SeatRow& row) { return owners.contains(row.by); }

// The person's rows, with the error and its causes as one line.
void say_me_row(const std::string& key, const Error& error) {
    std::cerr << "me: " << key << ": " << error.message << "\n";
}

}  // namespace

std::string seat_key_row(std::string_view device, std::string_view space, std::string_view seat) {
    return "me/seatkey/" + std::string(device) + "/" + std::string(space) + "/" + std::string(seat);
}

Result<void> settle_seats(Daemon& d, std::string_view address) {
    auto kept = space(d, address);
    if (!kept) kept = replica_dir(d, address);
    if (!kept || kept->record.trial) return {};
    space::Space record = kept->record;
    const space::Space before = record;
    const std::string me = d.user_did();

    const auto read = seats_and_sessions(d, address);
    const SeatsAndSessions& rows = *read;
    std::set<std::string> owners;
    if (record.replica)
        for (const auto& owner : owners_of(d, address)) owners.insert(owner.did);

    bool changed = false;
    for (const auto& [rest, row] : rows.seats) {
        const std::string id = id_of(rest);
        std::optional<std::string> adopt;
        if (auto mine = space::my_seat(rows.seats, id, me).row) adopt = mine->address;
        else if (auto plain = rows.seats.find(id);
                 plain != rows.seats.end() && is_page_seat(record, id) && may_name_page(owners, plain->second))
            adopt = plain->second.address;
        if (!adopt) continue;
        auto& entry = record.seats[id];
        if (entry == *adopt) continue;
        entry = *adopt;
        changed = true;
    }
    if (!record.replica) {
        std::vector<WantedSeat> wanted;
        for (const auto& session : rows.sessions)
            if (session.seat.empty()) wanted.push_back({session.id, true});
        changed |= seat_ids(d, record, wanted, {});
    }
    if (changed) {
        const auto moved = seats_moved(before, record);
        auto saved = save_seats_moved(d, address, moved);
        if (!saved) {
            std::cerr << address << ": seats: " << saved.error().message << "\n";
            return {};
        }
        record = std::move(*saved);
    }

    std::set<std::string> listed;
    for (const auto& session : record.sessions) listed.insert(session.id);
    std::set<std::string> mine_running;
    for (const auto& session : rows.sessions)
        if (session.by == me) mine_running.insert(session.id);
    for (const auto& [id, seat] : record.seats) {
        if (seat.empty()) continue;
        const auto choice = space::my_seat(rows.seats, id, me);
        if (choice.row) continue;
        const bool page = is_page_seat(record, id);
        if (page && rows.seats.contains(id)) continue;
        if (!listed.contains(id) && !page && !mine_running.contains(id)) continue;
        if (!seat_key(d, record, id)) continue;
        const space::SeatRow row{seat, me, false};
        if (auto written = write_row_as(d, address, choice.key, row.to_text(), std::nullopt); !written)
            std::cerr << address << ": seat row for " << id << ": " << written.error().message << "\n";
    }
    keep_seat_keys_for_devices(d, address, record, rows.sessions);
    return {};
}

void keep_seat_keys_for_devices(Daemon& d, std::string_view address, const space::Space& record,
                                const std::vector<space::SessionRow>& sessions) {
    if (!identity_key(d)) return;
    const auto home = home_address(d);
    if (!home) return;
    const std::string me = d.user_did();
    const std::string here = device_key(d).address();
    const keeper::Keeper keeper = d.keeper();

    std::map<std::string, std::string> wanted;  // row key -> sealed key
    for (const auto& session : sessions) {
        if (session.by != me || session.device == here || !keeper.is_shared("did:dht:" + session.device)) continue;
        const auto key = seat_key(d, record, session.id);
        if (!key) continue;
        const std::string row = seat_key_row(session.device, address, session.id);
        const auto secret = key->secret().view();
        auto sealed = hail::delegation::seal_to(session.device, ByteView(secret.data(), secret.size()), as_bytes(row));
        if (!sealed) continue;
        wanted.emplace(row, base64url_encode(*sealed));
    }

    const std::string middle = "/" + std::string(address) + "/";
    std::set<std::string> existing;
    if (auto listed = cells(d, *home, "me/seatkey/"))
        for (const auto& op : *listed)
            if (op.key.find(middle) != std::string::npos) existing.insert(op.key);

    for (const auto& [row, value] : wanted) {
        if (existing.contains(row)) continue;
        if (auto written = write_row_as(d, *home, row, value, std::nullopt); !written) say_me_row(row, written.error());
    }
    for (const auto& row : existing) {
        if (wanted.contains(row)) continue;
        if (auto deleted = write_row_as(d, *home, row, std::nullopt, std::nullopt); !deleted)
            say_me_row(row, deleted.error());
    }
}

}  // namespace tarnwick::daemon
