#pragma once
// Pushing a space's new operations to its other doors, and the pushes
// still owed after a failure.
//
// `push_doors` sends each door (one per device, in order of device id) the
// operations of the space's stores above the door's pushed mark: the rows,
// the "_files" table, then the tables on disk by name. A store's body goes
// in batches that each stay under the door's body limit, and the door's
// pushed mark moves as each batch is accepted (200), so a store larger
// than one body still lands, batch after batch. A table whose name could
// change the request line (a control byte, or one the table check
// refuses) is not sent. Large tables stay away from doors that keep the
// space on demand. Only door rows of this person or of a member on the
// space's roster lead anywhere (`ways_in`).
//
// `note_owed` and `push_owed` keep the spaces whose push failed somewhere
// and push them again on a back-off: 30 s doubling to at most 600 s; a
// series older than a day is given up. In memory only.
//
// Blocking: `push_doors` and `push_owed` run on the blocking pool (the
// requests go through `at_device`). A store's lock is held while a body is
// built and while one mark is recorded, never during a request.
// `note_owed` only takes the owed map's mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/ways/ways.hpp"
#include "door/line.hpp"
#include "store/shelf.hpp"
#include "util/result.hpp"

namespace tarnwick::store {
class Store;
}

namespace tarnwick::daemon {

class Daemon;

// A batch's body stays below the door's limit on a request's body.
inline constexpr std::size_t k_push_batch_bytes = door::k_max_body - 1;
// The mark word of a push: the door has nothing to answer above it.
inline constexpr std::string_view k_push_mark_word = "18446744073709551615";

// One body for one door: a store's operations up to `newest`.
struct PushEntry {
    door::Shelf shelf;
    std::string words;  // "" for the rows, " t:<name>" for a table
    std::uint64_t newest = 0;
    std::string body;   // the operations as JSON lines
};

// The name a door's pushed marks are kept under: its device key when the
// device id reads "<person>#<key>" (neither part empty, no "/" in the key),
// else the whole device id.
std::string push_mark_name(std::string_view device_id);
// The shelf's words on a SYNC line; none for a table whose name holds a
// control byte (below 0x20) or 0x7F, or that the table check refuses. "%"
// and then " " are escaped, as every row key on a line is.
std::optional<std::string> push_words(const door::Shelf& shelf);
// The store's operations above `mark` as bodies in seq order, each below
// `limit` bytes unless one operation alone is larger (it goes alone, and
// the door says whether it takes it); with each body the seq of its last
// operation.
std::vector<std::pair<std::uint64_t, std::string>> push_batches(const store::Store& store, std::uint64_t mark,
                                                                std::size_t limit = k_push_batch_bytes);

// What one request to a door's envelope answered: the status.
using PushWire = std::function<Result<std::uint16_t>(const AtDoor& door, const std::string& line,
                                                     std::string_view body)>;
// Sends the entries in order at one door: 200 accepts an entry (and
// `accepted` is told its index at once); 401 or 403 fails the whole
// request with "the door refused the session"; any other status or a
// failure of the transport refuses the entry, and the later entries of
// the same shelf are not sent (their mark would pass over the refused
// operations). One flag per entry.
Result<std::vector<bool>> push_entries(const AtDoor& door, const std::vector<PushEntry>& entries,
                                       const PushWire& wire, const std::function<void(std::size_t)>& accepted);

// How the entries reach one device: its ways, then its entries and the
// callback for each accepted one. The real one runs `push_entries` over
// `at_device` with the peer transport.
using PushDevice = std::function<Result<std::vector<bool>>(const std::vector<std::string>& ways,
                                                           const std::vector<PushEntry>& entries,
                                                           const std::function<void(std::size_t)>& accepted)>;

// True when something stays owed (a door failed somewhere). A space not
// live here, without capability keys or without other doors owes nothing.
bool push_doors(Daemon& d, std::string_view address);
bool push_doors_with(Daemon& d, std::string_view address, const PushDevice& device);

// Remembers (owed) or forgets (not owed) a space's failed push.
void note_owed(Daemon& d, std::string_view address, bool owed);
// Pushes every owed space whose time has come, one after another, and
// notes each result. The sync tick runs it after each pass.
void push_owed(Daemon& d);
// The same with the push given, for tests.
void push_owed_with(Daemon& d, const std::function<bool(std::string_view)>& push);

// A forwarded push by `author` reached this door: forwards of that op key
// go to the author's doors again (their watch marks are dropped).
void door_watched(Daemon& d, std::string_view address, std::string_view author, std::string_view op_key);

}  // namespace tarnwick::daemon
