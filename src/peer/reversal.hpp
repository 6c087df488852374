#pragma once
// Connection reversal, the peer transport's side: a connection this device
// holds to another door is offered back to it once (`wt::offer`, declared
// with the race), as HAIL.BACK when it runs through a reflector relay (the
// other door then opens a direct one to this device's door) or as
// DOOR.BACK with a back proof when it is direct (the other door keeps it as
// its way here, and this device's door serves its requests over it); and a
// connection another door offered is kept under that door's key.
//
// Any thread; nothing here blocks. An offer runs its asking of the daemon
// on the runtime's blocking runner and its line on the connection; HELD is
// touched only through `prefer`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/transport.hpp"

namespace tarnwick::door {
class DaemonLink;
}

namespace tarnwick::peer::wt {

class Held;

// The other door's certificate hash text of a way: what follows its last
// "#"; none when there is no "#" or nothing after it.
std::optional<std::string> door_hash_of(std::string_view way);

// The ways a hail back opens, in the order given: wt:// ways that end in
// "#" and the hash, whose host (up to the first "/") is no relay host.
// An empty hash gives none.
std::vector<std::string> back_ways(const std::vector<std::string>& ways, std::string_view hash);

// The line an offer says on a held connection: "HAIL.BACK <own hash>" for
// a relayed one, else "DOOR.BACK".
std::string offer_line(bool relayed, std::string_view own_hash);

// The offer of a held connection itself, started on the calling thread
// (which may block while the daemon's door is read): nothing for a way
// without a door hash or where the daemon has no door serving the space;
// HAIL.BACK on a relayed connection, else DOOR.BACK with the proof, and on
// a 200 the door here serves the other door's requests over it. `ended`
// (may be empty) gets whether it is served back, once the offer is over.
void offer_back(const std::string& way, const std::string& address, const std::shared_ptr<Held>& held,
                const std::shared_ptr<door::DaemonLink>& daemon, std::function<void(bool)> ended);

// Keeps a connection that the door with that hash text offered back (its
// proof checked by the caller), under "wt://#" and the hash; whether it
// became the one held there (`prefer`). It is never offered back in turn
// and gets no idle watcher.
bool take_back(const std::string& hash, const net::Session& conn);

}  // namespace tarnwick::peer::wt
