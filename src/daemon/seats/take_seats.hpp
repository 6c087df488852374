#pragma once
// A copy's page frame and default view learn their seats: from a seat key
// held here, else from the space owner's doors with `SEAT`. What is learnt
// is saved in the copy's record.
//
// Blocking (the vault, the row log, the doors asked one after another);
// call on the blocking pool. Holds a live store's lock only while it lists.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/ways/ways.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// How seats are asked of doors: the space's ways, best first, and one
// sign-in and `SEAT` at one way (an error, or the address it gave).
struct SeatAsking {
    std::function<std::vector<ExchangeWay>()> ways;
    std::function<Result<std::optional<std::string>>(const std::string& way, const std::string& id)> ask;
};

// Only doors of the space's owner may say where its page answers: a
// member's door naming a seat would seat the page on a key of theirs.
std::vector<std::string> owner_ways(const std::vector<ExchangeWay>& ways);

// Success without effect for an own space or an address not kept here;
// "no capability for <address>" when a door must be asked and the space's
// key is missing (nothing is saved then).
Result<void> take_seats(Daemon& d, std::string_view address);
Result<void> take_seats_with(Daemon& d, std::string_view address, const SeatAsking& asking);

}  // namespace tarnwick::daemon
