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
#include "model/space.hpp"
#include "peer/answers.hpp"
#include "peer/hello.hpp"
#include "store/sync_state.hpp"
#include "substrate/capability.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// A store handed to the door steps under its shelf name: "" the rows,
// "_files" the file rows, a table's name, "o:<session>", "o:<session>/<t>",
// "d:<frame>".
struct ShelfRef {
    std::string name;
    std::shared_ptr<RowStore> store;
};

struct SignInAsk {
    std::string way;
    std::string address;
    std::vector<hail::CapabilityKey> keys;  // tried in turn
    peer::Signer signer;
    std::set<std::string> seat_ids;  // seats whose keys are kept here
    bool owner_row_removed = false;
    bool record_key_held = false;
    std::string person;
    std::optional<std::string> device;  // the door row that names the door
};

struct SignedIn {
    std::string token;
    json view;
    std::optional<peer::KeyCurrent> keys;
    std::optional<std::string> delegation;
    std::optional<std::string> via;
    std::size_t key_index = 0;
};

// Where the door steps after the sign-in send their requests.
struct DoorOf {
    std::string way;
    std::string address;
    hail::CapabilityKey key;
    std::string token;
    std::string person;
    std::optional<std::string> device;
    std::string via;
};

struct OpsDone {
    std::vector<std::string> want;
    space::Links links;
    std::map<std::string, std::uint64_t> sent;
    std::uint64_t merged = 0;
    bool writes = false;
    std::vector<std::string> frame_addresses;
    std::optional<std::map<std::string, std::string>> door_marks;  // the tables' marks, when sent
};

struct ShelvesDone {
    std::map<std::string, std::uint64_t> sent;
    std::uint64_t merged = 0;
};

class ExchangeSteps {
public:
    virtual ~ExchangeSteps() = default;
    virtual Result<SignedIn> sign_in(Daemon& d, const SignInAsk& ask) = 0;
    virtual Result<OpsDone> operations(const std::vector<ShelfRef>& shelves, const DoorOf& door) = 0;
    // Every shelf but "_files", then the table marks (`tracked`: tables
    // whose door marks are recorded; `kept`: tables whose marks survive),
    // then the sessions' own files.
    virtual Result<void> shelves(const std::vector<ShelfRef>& shelves, const DoorOf& door,
                                 const std::filesystem::path& folder, bool writes,
                                 const std::vector<std::string>& tracked, const std::vector<std::string>& kept,
                                 store::sync::State& state, ShelvesDone& done) = 0;
    virtual std::unique_ptr<files::FileDoor> file_door(const DoorOf& door) = 0;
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
