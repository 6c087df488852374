#include "rows/seat_rows.hpp"

#include <algorithm>

#include "model/doors_seats.hpp"
#include "rows/roster.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::space {

std::map<std::string, std::string> my_seats(const store::Store& store, std::string_view who) {
    return my_seats(seats_in(store), who);
}

std::map<std::string, std::string> my_seats(const std::map<std::string, SeatRow>& seats, std::string_view who) {
    // Views into the map's own keys, which outlive this call, each once.
    std::vector<std::string_view> sessions;
    sessions.reserve(seats.size());
    for (const auto& [key, row] : seats) sessions.push_back(std::string_view(key).substr(0, key.find('/')));
    std::ranges::sort(sessions);
    sessions.erase(std::ranges::unique(sessions).begin(), sessions.end());
    std::map<std::string, std::string> out;
    // In order, so each goes in at the end.
    for (const std::string_view id : sessions)
        if (const SeatRow* row = my_seat_row(seats, id, who)) out.emplace_hint(out.end(), id, row->address);
    return out;
}

std::map<std::string, std::string> known_seats(const store::Store& store) {
    return known_seats(sessions_in(store), seats_in(store));
}

std::map<std::string, std::string> known_seats(const std::vector<SessionRow>& sessions,
                                               const std::map<std::string, SeatRow>& seats) {
    std::map<std::string, std::string> out;
    // Mostly in order (the rows of one device are, by id), so each is
    // looked for at the end first.
    for (const auto& row : sessions)
        if (!row.seat.empty()) out.insert_or_assign(out.end(), row.id, row.seat);
    for (const auto& [key, row] : seats)
        if (key.find('/') == std::string::npos) out.insert_or_assign(out.end(), key, row.address);
    return out;
}

std::optional<std::string> known_seat(const std::vector<SessionRow>& sessions,
                                      const std::map<std::string, SeatRow>& seats, std::string_view id) {
    // A key with a "/" is a personal seat, which is not taken.
    if (id.find('/') == std::string_view::npos)
        if (const auto shared = seats.find(std::string(id)); shared != seats.end()) return shared->second.address;
    // The later row of the id in key order wins.
    for (auto row = sessions.rbegin(); row != sessions.rend(); ++row)
        if (row->id == id && !row->seat.empty()) return row->seat;
    return std::nullopt;
}

std::vector<std::string> frame_addresses(const store::Store& store) {
    std::vector<std::string> out;
    for (auto& [id, address] : known_seats(store)) out.push_back(std::move(address));
    for (auto& [key, row] : seats_in(store)) out.push_back(std::move(row.address));
    std::ranges::sort(out);
    const auto repeated = std::ranges::unique(out);
    out.erase(repeated.begin(), repeated.end());
    return out;
}

std::map<std::string, SessionRow> runners_in(const store::Store& store, std::string_view space) {
    const roles::MemberList roster = roles::roster_of(store, space);
    const auto time_of = [](const SessionRow& row) { return row.since != 0 ? row.since : row.written; };
    std::map<std::string, SessionRow> out;
    for (auto& row : sessions_in(store)) {
        const roles::Member* member = roster.role_of(row.by);
        if (!member || member->role < roles::Role::collaborator) continue;
        const auto held = out.find(row.id);
        if (held == out.end()) out.emplace(row.id, std::move(row));
        else if (time_of(row) > time_of(held->second)) held->second = std::move(row);
    }
    return out;
}

}  // namespace tarnwick::space
