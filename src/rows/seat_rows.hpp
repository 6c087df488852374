#pragma once
// Where a space's frame sessions are seated and which sessions may run,
// read from its "seat/" and "session/" rows and its roster: the seats a
// session's server half and pages act as, the addresses the space accepts
// as its frame writers, and the session row that runs each session.
//
// Rows come from other devices: a row that does not read is left out, as
// the family readers leave it out. Plain functions of the store they are
// given; the caller holds the store's lock; they never fail.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/row_values.hpp"
#include "store/store.hpp"

namespace tarnwick::space {

// Session id -> the address of the seat the person `who` (a DID) has to use
// in it (`my_seat`), for every session with such a seat.
std::map<std::string, std::string> my_seats(const store::Store& store, std::string_view who);
// The same of seat rows already read (`seats_in`).
std::map<std::string, std::string> my_seats(const std::map<std::string, SeatRow>& seats, std::string_view who);

// Session id -> seat address: each session row's `seat` (the later row of
// one id in key order wins), replaced by the session's shared seat row.
// Personal seats are not taken.
std::map<std::string, std::string> known_seats(const store::Store& store);
// The same of session and seat rows already read (`sessions_in`, `seats_in`).
std::map<std::string, std::string> known_seats(const std::vector<SessionRow>& sessions,
                                               const std::map<std::string, SeatRow>& seats);
// What `known_seats` maps one id to, without making the map.
std::optional<std::string> known_seat(const std::vector<SessionRow>& sessions,
                                      const std::map<std::string, SeatRow>& seats, std::string_view id);

// Every seat address the rows name (known seats, and every seat row's,
// shared and personal), sorted, each once.
std::vector<std::string> frame_addresses(const store::Store& store);

// Session id -> the session row that runs it, of the rows written by a
// member of the space `space` (its address) on collaborator or above. Of two
// rows for one session the later wins, timed by `since`, or by when the row
// was written when `since` is 0; on equal times the first in key order stays.
std::map<std::string, SessionRow> runners_in(const store::Store& store, std::string_view space);

}  // namespace tarnwick::space
