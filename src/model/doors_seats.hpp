#pragma once
// In which order to try the doors that serve a space, and which seat a
// person sits on in a frame session.
//
// Door rows are written by other devices, so their times are taken as
// they come: the arithmetic on them saturates rather than wraps. Pure
// functions over rows already read; no state, no locks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/row_values.hpp"

namespace tarnwick::space {

// A door announced longer ago than this is tried after every fresher one.
inline constexpr std::uint64_t k_door_fresh_seconds = 3 * 60 * 60;

// (device name, its door row).
using DoorPair = std::pair<std::string, DoorRow>;

// The positions of `doors` in rank order, best first, by in turn: announced
// within `k_door_fresh_seconds` of `now` (Unix seconds); the owner's (a
// device name whose person part is `owner`; with no owner every door
// counts as the owner's); always on; newer `at`. Doors equal on all four
// keep their given order.
std::vector<std::size_t> door_order(std::span<const DoorPair> doors, std::optional<std::string_view> owner,
                                    std::uint64_t now);

// Each door in rank order passed to `map` (a DoorPair to an optional
// result); the results it gives, in that order.
template <class Map>
auto rank_doors(std::span<const DoorPair> doors, std::optional<std::string_view> owner, std::uint64_t now, Map&& map) {
    using Out = typename std::invoke_result_t<Map&, const DoorPair&>::value_type;
    std::vector<Out> out;
    for (const std::size_t i : door_order(doors, owner, now))
        if (auto result = map(doors[i])) out.push_back(std::move(*result));
    return out;
}

// The seat a person would use in a session: its row key ("seat/" and the
// session id for the shared seat, or the id, "/" and the person's address
// for a personal one) and the row when it exists and is theirs to use.
struct SeatChoice {
    std::string key;
    std::optional<SeatRow> row;

    bool operator==(const SeatChoice&) const = default;
};

// The shared seat when it is usable by `who` (written by exactly `who`, or
// `multi`), the personal seat when the shared one belongs to someone else
// or only the personal one exists, else the shared key with no row. `seats`
// maps the key after "seat/" to its row.
SeatChoice my_seat(const std::map<std::string, SeatRow>& seats, std::string_view session_id, std::string_view who);
// `my_seat`'s row alone, in `seats` (null when it has none): what the
// loops over a space's every seat ask, without a key or a copy made.
const SeatRow* my_seat_row(const std::map<std::string, SeatRow>& seats, std::string_view session_id,
                           std::string_view who);
// The same for ids asked in key order, as a loop over a map of seats asks
// them: `from` is where the next shared seat is looked for first (after
// the last one found and its personal seats), so that a map holding those
// ids in that order gives each in a step rather than a search.
const SeatRow* my_seat_row(const std::map<std::string, SeatRow>& seats, std::string_view session_id,
                           std::string_view who, std::map<std::string, SeatRow>::const_iterator& from);

}  // namespace tarnwick::space
