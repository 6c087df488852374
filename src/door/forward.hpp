#pragma once
// What the door answers by asking another device: a file or listing under
// a folder that someone linked in from their own drive (asked of the
// linker's devices), a file an on-demand copy does not hold (asked of the
// space's other doors, then kept here in the background), and a request
// on a ".large" table this device leaves to the devices that keep the space
// whole. Also the small path and query tests the file verbs share.
//
// The relays block on the remote answer (the daemon runs the request on
// the caller's thread): callers are the door's verbs, which run on the
// blocking pool. No lock of the live space is held while they wait.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "door/live_space.hpp"
#include "door/reply.hpp"
#include "model/row_values.hpp"
#include "model/verbs.hpp"

namespace tarnwick::door {

// Who linked a path in: the link row's writer and the device that wrote it
// (empty when the row names none).
struct Linker {
    std::string did;
    std::string device;
    bool operator==(const Linker&) const = default;
};

// The raw text of the first query piece "<name>=...", undecoded; none
// without a "?" or such a piece.
std::optional<std::string_view> query_of(std::string_view path, std::string_view name);

// Whether the path is `<base>/sessions/<id>/<host|unhost|list|unlist>`
// with a non-empty id without "/", and nothing after.
bool hosting_route(std::string_view path, std::string_view base);

// Whether a space path lies in a folder linked in (by a link row, or by a
// symbolic link on this disk). The empty path never does.
bool in_a_link(const LiveSpace& live, const space::Links& links, std::string_view path);

// Whether a request may reach the space path on this disk: every symbolic
// link on its way is a link root named by a row, and none leads into this
// program's own data (`DaemonLink::own_data`, `space::reachable`). Once the
// daemon is gone, no
// link is crossed.
bool reachable_here(const LiveSpace& live, const space::Links& links, std::string_view path);

// The link row over the path, else this person on this device when the path
// crosses a symbolic link here (while the daemon runs), else none.
std::optional<Linker> linker_of(const LiveSpace& live, const space::Links& links, std::string_view path);
// The same for a path `reachable_here` has just let through: every symbolic
// link on its way then has its row, so the rows alone tell, and the disk
// is not walked a second time.
std::optional<Linker> linker_of_reachable(const space::Links& links, std::string_view path);

// A listing (`tree`) or a file under a linked-in folder, from the linker's
// devices.
Reply from_the_linker(const LiveSpace& live, const space::Links& links, std::string_view path, bool tree);

// A file of an on-demand copy from the space's other doors, device by
// device; a file got is kept here in the background.
Reply from_a_door(const LiveSpace& live, std::string_view wire_path);

// The request line without the visitor's own session and frame words.
std::string keeper_line(std::string_view line);

// A KV request on a ".large" table this device leaves to others, asked of
// a device that keeps it. `owns`: the visitor owns this copy.
Reply large_through_a_keeper(const LiveSpace& live, std::string_view table, std::string_view line,
                             std::string_view body, policy::Verb verb, bool owns);

}  // namespace tarnwick::door
