#include "model/doors_seats.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "model/roles.hpp"
#include "model/row_keys.hpp"

namespace tarnwick::space {
namespace {

// Compared member by member, each ascending: false before true, smaller first.
using DoorKey = std::tuple<bool, bool, bool, std::uint64_t>;

// Whether a device name is of the owner: its person part, up to the first
// "#", must be the owner and not empty, and its device part hold no "/".
bool of_owner(std::string_view device_name, std::string_view owner) {
    const auto hash = device_name.find('#');
    if (hash == std::string_view::npos || hash == 0) return false;
    if (device_name.substr(hash + 1).find('/') != std::string_view::npos) return false;
    return device_name.substr(0, hash) == owner;
}

DoorKey key_of(const DoorPair& door, std::optional<std::string_view> owner, std::uint64_t now) {
    const std::uint64_t at = door.second.at;
    // at + fresh < now, without the sum overflowing for a far-future `at`.
    const bool stale = now > k_door_fresh_seconds && at < now - k_door_fresh_seconds;
    const bool not_owners = owner && !of_owner(door.first, *owner);
    const bool not_always_on = door.second.uptime != "always_on";
    return {stale, not_owners, not_always_on, ~at};
}

}  // namespace

std::vector<std::size_t> door_order(std::span<const DoorPair> doors, std::optional<std::string_view> owner,
                                    std::uint64_t now) {
    std::vector<DoorKey> keys;
    keys.reserve(doors.size());
    for (const auto& door : doors) keys.push_back(key_of(door, owner, now));
    std::vector<std::size_t> order(doors.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

namespace {

// A seat row `who` may sit on: written by exactly them, or open to anyone.
bool usable_by(const SeatRow& row, std::string_view who) { return row.by == who || row.multi; }

}  // namespace

const SeatRow* my_seat_row(const std::map<std::string, SeatRow>& seats, std::string_view session_id,
                           std::string_view who) {
    std::string_view user = who;
    while (user.starts_with(roles::k_did_prefix)) user.remove_prefix(roles::k_did_prefix.size());
    const auto usable = [&](const SeatRow& row) { return usable_by(row, who); };
    // Kept per thread: a space's every seat is looked up in turn, and the
    // map takes only whole strings.
    thread_local std::string key;
    key.assign(session_id);
    if (const auto it = seats.find(key); it != seats.end() && usable(it->second)) return &it->second;
    key.append("/").append(user);
    if (const auto it = seats.find(key); it != seats.end() && usable(it->second)) return &it->second;
    return nullptr;
}

const SeatRow* my_seat_row(const std::map<std::string, SeatRow>& seats, std::string_view session_id,
                           std::string_view who, std::map<std::string, SeatRow>::const_iterator& from) {
    auto shared = from;
    if (shared == seats.end() || shared->first != session_id) {
        thread_local std::string key;
        key.assign(session_id);
        shared = seats.find(key);
    }
    if (shared == seats.end()) return my_seat_row(seats, session_id, who);
    from = std::next(shared);
    while (from != seats.end() && from->first.size() > session_id.size() && from->first.starts_with(session_id) &&
           from->first[session_id.size()] == '/')
        ++from;
    if (usable_by(shared->second, who)) return &shared->second;
    return my_seat_row(seats, session_id, who);
}

SeatChoice my_seat(const std::map<std::string, SeatRow>& seats, std::string_view session_id, std::string_view who) {
    std::string_view user = who;
    while (user.starts_with(roles::k_did_prefix)) user.remove_prefix(roles::k_did_prefix.size());
    const std::string shared(session_id);
    const std::string personal = shared + "/" + std::string(user);
    const auto usable = [&](const SeatRow& row) { return usable_by(row, who); };
    std::string key;
    if (const auto it = seats.find(shared); it != seats.end()) key = usable(it->second) ? shared : personal;
    else key = seats.contains(personal) ? personal : shared;
    SeatChoice out{std::string(k_seat_rows) + key, std::nullopt};
    if (const auto it = seats.find(key); it != seats.end() && usable(it->second)) out.row = it->second;
    return out;
}

}  // namespace tarnwick::space
