// Seating a space's sessions in memory: the caller's record value is
// changed and saved by the caller; nothing here writes rows.

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/doors_seats.hpp"
#include "rows/seat_rows.hpp"
#include "util/ordered.hpp"

namespace tarnwick::daemon {
namespace {

std::optional<std::string> recorded(const space::Space& record, const std::string& seat) {
    auto found = record.seats.find(seat);
    if (found == record.seats.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

}  // namespace

// A kept layout wins over the renderer, and an empty string counts as unset for both.
std::string page_frame(const space::Space& record) {
    if (!record.layout_id.empty()) return record.layout_id;
    if (!record.renderer.empty()) return record.renderer;
    return default_view(record);
}

std::string default_view(const space::Space& record) {
    return std::string(record.home ? door::k_home_drawer : door::k_space_drawer);
}

bool is_page_seat(const space::Space& record, std::string_view seat) {
    return seat == page_frame(record) || seat == default_view(record);
}

// Trusts a recorded address without asking for its key, unlike seat_known. The order of sources
// matters: minting overwrites the key stored for the seat, so it comes last, after the rows and
// the vault have given nothing. An id that gets no address is skipped and does not count as a
// change.
bool seat_ids(Daemon& d, space::Space& record, const std::vector<WantedSeat>& wanted, const SeatMap& known) {
    bool changed = false;
    for (const auto& want : wanted) {
        if (recorded(record, want.id)) continue;
        std::optional<std::string> address;
        if (auto found = known.find(want.id); found != known.end()) address = found->second;
        else if (auto held = session_address_of(d, record, want.id)) address = std::move(held);
        else if (want.mint) address = mint_seat(d, record, want.id);
        if (!address) continue;
        record.seats[want.id] = std::move(*address);
        changed = true;
    }
    return changed;
}

// A session keeps its recorded seat while its key is usable here. Say the record names A and the
// key is not here: if this person's rows name B, the seat moves to B; if they name A, it stays; if
// they name nothing, a new key is minted and its address recorded.
Result<bool> seat_known(Daemon& d, space::Space& record, const KnownSeats& seats) {
    bool changed = false;
    // Copied: seating may not change the list it walks.
    std::vector<std::string> ids;
    for (const auto& session : record.sessions) ids.push_back(session.id);
    for (const auto& id : ids) {
        const auto current = recorded(record, id);
        if (current && seat_key(d, record, id)) continue;
        std::optional<std::string> address;
        // With a recorded address the vault is not asked again, as seat_key has just given nothing
        // for it.
        if (auto mine = seats.mine.find(id); mine != seats.mine.end()) address = mine->second;
        else if (!current) address = session_address_of(d, record, id);
        // A recorded seat whose key is elsewhere moves to a key made here.
        if (!address) address = mint_seat(d, record, id);
        if (!address || (current && *current == *address)) continue;
        record.seats[id] = std::move(*address);
        changed = true;
    }
    // A replica mints no page seat: the page waits for an address from the rows or a key already
    // held.
    const bool own = !record.replica;
    // With no layout or renderer both entries are the same id; once the first is seated, the
    // second finds it recorded and is skipped.
    const std::vector<WantedSeat> pages = {{page_frame(record), own}, {default_view(record), own}};
    // The |= runs seat_ids even when a session seat has already changed; a short-circuiting ||
    // would leave the page unseated.
    changed |= seat_ids(d, record, pages, seats.all);
    return changed;
}

Result<KnownSeats> known_seats(Daemon& d, std::string_view address) {
    const std::string me = d.user_did();
    const auto rows = seats_and_sessions(d, address);
    return KnownSeats{space::known_seats(rows->sessions, rows->seats), space::my_seats(rows->seats, me)};
}

// Must cover the ids seat_known will look at in this same record: one left out would seem unnamed
// by the rows and could be given a new key. A page id taken twice is harmless, since emplace keeps
// the first entry.
KnownSeats known_seats_for(const space::Space& record, const SeatsAndSessions& rows, std::string_view me) {
    KnownSeats out;
    const auto take = [&](const std::string& id) {
        if (const space::SeatRow* mine = space::my_seat_row(rows.seats, id, me)) out.mine.emplace(id, mine->address);
        if (auto known = space::known_seat(rows.sessions, rows.seats, id)) out.all.emplace(id, std::move(*known));
    };
    for (const auto& session : record.sessions) take(session.id);
    take(page_frame(record));
    take(default_view(record));
    return out;
}

Result<bool> seat_all(Daemon& d, std::string_view address, space::Space& record) {
    const auto rows = seats_and_sessions(d, address);
    return seat_known(d, record, known_seats_for(record, *rows, d.user_did()));
}

// Walks both maps in id order. From {a:1, b:2, d:4} to {a:1, b:3, c:5} it gives b:3 and c:5; d,
// gone from the later record, is not reported.
std::vector<std::pair<std::string, std::string>> seats_moved(const space::Space& before, const space::Space& after) {
    std::vector<std::pair<std::string, std::string>> out;
    auto was = before.seats.begin();
    for (const auto& [id, address] : after.seats) {
        was = lower_from(before.seats, was, id);
        if (was == before.seats.end() || was->first != id) {
            out.emplace_back(id, address);
            continue;
        }
        if (was->second != address) out.emplace_back(id, address);
        ++was;
    }
    return out;
}

Result<space::Space> save_seats_moved(Daemon& d, std::string_view address,
                                      const std::vector<std::pair<std::string, std::string>>& moved,
                                      FileInfo* written) {
    // Works on the record passed in at save time, so other edits made since the seats were
    // computed are kept. It returns false when those seats already stand.
    const auto put = [&](space::Space& now) {
        bool edited = false;
        auto at = now.seats.begin();
        for (const auto& [id, seat] : moved) edited |= put_from(now.seats, at, id, seat);
        return edited;
    };
    return edit_space(d, address, put, written);
}

}  // namespace tarnwick::daemon
