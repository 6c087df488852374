#pragma once
// One full exchange of this device's copy of a space with one door: the
// sign-in, the operations of the rows and the file rows, the other stores,
// the files, then everything derived from the copy (cards, roster,
// settings and name, the copy's service here, sessions, published things,
// chat marks, the record), and the space's sync status with the "joined"
// notice when it changed.
//
// The steps that talk to the door come through `ExchangeSteps`, so that the
// road can be tried against a scripted door; `program_steps` are the peer
// transport's.
//
// Blocking: the whole exchange runs on one thread of the blocking pool; its
// caller holds the space's exchange turn. Locks are taken one at a time and
// never across a door request: the vault's lock around its writes, each
// store's own lock, the lock of the statuses map.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/rows/rows.hpp"
#include "daemon/sync/file_door.hpp"
#include "daemon/sync/steps.hpp"
#include "model/space.hpp"
#include "store/sync_state.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The door steps (steps.hpp) as the exchange calls them.
class ExchangeSteps {
public:
    virtual ~ExchangeSteps() = default;
    virtual Result<Opened> sign_in(const OpeningAsk& ask) = 0;
    virtual Result<OpsDone> operations(const std::vector<ShelfStore>& shelves, const DoorAt& door,
                                       DoorMarks& door_marks) = 0;
    virtual Result<void> shelves(const std::vector<ShelfStore>& shelves, const DoorAt& door, const ShelvesAsk& ask,
                                 Tally& tally, store::sync::TableMarks& marks) = 0;
    virtual std::unique_ptr<files::FileDoor> file_door(const DoorAt& door) = 0;
};

// The peer transport's steps.
ExchangeSteps& program_steps();

struct Exchanged {
    store::sync::Status status;
    std::map<std::string, std::uint64_t> sent;  // per shelf
    std::uint64_t merged = 0;
    std::size_t tables = 0;
};

Result<Exchanged> sync_from(Daemon& d, std::string_view address, std::string_view way,
                            const std::optional<std::string>& device, ExchangeSteps& steps = program_steps());

// The copy kept in the statuses map: the per-exchange fields emptied.
store::sync::Status kept_status(store::sync::Status status);

}  // namespace tarnwick::daemon
