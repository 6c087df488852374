#pragma once
// Connection reversal as the door sees it: what offering a connection back
// needs of the door running here, and the hand-off of a connection that
// another door offered with DOOR.BACK. The peer transport keeps held
// connections and sits above the door, so it puts its taker here when it
// starts running and takes it away when it stops.
//
// Any thread; the taker is swapped and copied under its own mutex, never
// called under it.

#include <functional>
#include <string>
#include <string_view>

#include "net/transport.hpp"
#include "util/result.hpp"

namespace tarnwick::door {

// This device's running door, for one space it serves.
struct BackDoor {
    std::string hash;  // the door's certificate hash text
    // A back proof bound to the other door's hash text.
    std::function<Result<std::string>(std::string_view other)> prove;
    // Serves the space's requests that come the other way on a connection
    // this device opened; `used` runs for each one. Returns at once.
    std::function<void(net::Session conn, std::function<void()> used)> serve;
};

// Keeps a connection another door offered, under that door's hash text;
// whether it became the connection held for that door.
using TakeBack = std::function<bool(const std::string& hash, const net::Session& conn)>;

// Puts the taker in place; an empty one takes it away.
void set_take_back(TakeBack take);
// Hands the connection to the taker; `unavailable` while none is in place.
Result<bool> take_back(const std::string& hash, const net::Session& conn);

}  // namespace tarnwick::door
