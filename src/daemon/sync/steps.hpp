#pragma once
// The steps of one full exchange of a copy of a space with one door, in
// the order the driver runs them: the opening (sign-in, the person's card,
// the door's view, the current key), the operations of the rows and of the
// file rows, then the other shelves (tables, own stores, frame stores), the
// table marks and the sessions' own files.
//
// Who the door is comes from the space's door rows only: the driver names
// the door row ("<person>#<device>") of the way it reached, or none when no
// door row names it. The door's own text in its HELLO answer is its claim
// and decides nothing here. A door no row names is trusted with nothing but
// rows that carry their own proof (reserved rows, chat rows by their
// authors); the own stores and frame stores ("o:", "d:") are exchanged only
// with doors of the person's own devices, and the current key is asked only
// of them.
//
// Blocking: each step runs on the blocking pool (or a short-lived thread),
// never on a runtime thread. Store locks are taken by blocking on each
// store's own lock, one at a time and never across a request; the door
// marks map has its own mutex.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "door/exclusive.hpp"
#include "model/roles.hpp"
#include "model/row_values.hpp"
#include "peer/answers.hpp"
#include "peer/errors.hpp"
#include "peer/hello.hpp"
#include "store/store.hpp"
#include "store/sync_state.hpp"
#include "substrate/capability.hpp"
#include "substrate/card.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"

namespace tarnwick::daemon {

// Whether the door row names one of the person's own devices.
bool own_device(const std::optional<std::string>& device, std::string_view person);
// Whether the door's copy may write ordinary rows. Without a device (the
// owner's doors): yes. A device key alone, as the ways of a space give it:
// some live door row names that device for the person or for a member
// above viewer. A whole "<person>#<device>" name: a live door row with
// exactly that name, for the person or for a member above viewer.
bool door_writes(const store::Store& rows, std::string_view space, const std::optional<std::string>& device,
                 std::string_view person);
// The name the stores keep the door's marks under: its device, else the way.
std::string peer_key(const std::optional<std::string>& device, std::string_view way);

// --- The opening ---

struct OpeningAsk {
    std::string way;
    std::string address;
    std::vector<hail::CapabilityKey> keys;  // tried in turn
    peer::Signer signer;
    std::optional<hail::SignedCard> card;  // the person's own card, when there is one
    std::set<std::string> seat_ids;        // seats whose keys are kept here
    bool key_settled = false;              // the current key need not be asked
    bool record_key_held = false;
    bool owner_row_removed = false;  // the person's owner row in the space is a removal
    std::string person;              // the person's identity
    std::optional<std::string> device;  // the door row that names the door
    // A sign-in at this door kept from an earlier exchange: its token is
    // used and no HELLO is sent.
    std::optional<peer::Hello> kept;
    std::optional<Bytes> card_photo;  // the own card's photo, offered with it
};

struct Opened {
    std::string token;
    hail::CapabilityKey key;  // the key the door took
    json view;
    std::optional<peer::KeyCurrent> current;  // asked and given
    std::optional<std::string> delegation;    // renewed; only for a signer with one of its own
    std::optional<std::string> via;           // the door's own text, as given
    std::size_t key_index = 0;
    std::optional<std::uint64_t> card_at;     // when the card the door now holds was made
};

// Whether the view lists a session whose seat key is not among `seat_ids`.
bool new_session_in(const json& view, const std::set<std::string>& seat_ids);
// Whether the view's role reads as owner (a word, or an object with the
// role as its one key).
bool owner_in(const json& view);

// HELLO (unless a sign-in is kept), then CARD.PUT when the door's copy of the card is older or
// missing, SPACE, then KEY.CURRENT when the view says owner, the owner row
// stands, the key is not settled, something is missing here and the door is
// one of the person's own. A failed CARD.PUT is said on standard error
// ("card for <space>: <error>") and the step goes on.
peer::PeerResult<Opened> open_sync(OpeningAsk ask);

// --- The operations ---

// A shelf and its store: empty name the rows, "_files" the file rows, any
// other table name, "o:<session>" an own store, "d:<frame>" a frame store.
struct ShelfStore {
    std::string name;
    std::shared_ptr<door::Exclusive<store::Store>> store;
};

// Where the requests go and who answers.
struct DoorAt {
    std::string way;
    std::string address;
    hail::CapabilityKey key;
    std::string token;
    std::string person;
    std::optional<std::string> device;
    // One of the person's own devices, as its door row names it (`device`
    // may be the device key alone).
    bool own = false;
};

using DoorMarks = Locked<std::optional<std::map<std::string, std::string>>>;

struct OpsDone {
    space::Links links;
    std::vector<std::string> seat_addresses;
    std::map<std::string, std::uint64_t> sent;  // by shelf
    std::uint64_t merged = 0;
    bool writes = false;
    std::vector<std::string> want;  // what the door asked for in its file rows answer
    roles::Removals removals;       // as the rows stand after their exchange
};

// One SYNC per shelf, in order (the rows, then "_files"); the first failure
// ends the step, so the file rows are not exchanged after a failed rows
// exchange. The file rows answer's table marks go into `door_marks`
// (none when it had none).
peer::PeerResult<OpsDone> exchange_ops(const std::vector<ShelfStore>& shelves, const DoorAt& door,
                                       DoorMarks& door_marks);

// --- The other shelves ---

struct ShelvesAsk {
    std::filesystem::path folder;
    bool writes = false;                    // the operations step's answer
    std::vector<std::string> scopes;        // what signed table rows may be signed for
    std::vector<std::string> tracked;       // tables whose door marks are recorded
    std::vector<std::string> marks_kept;    // tables whose recorded marks survive
    bool marks_off = false;
    roles::Removals removals;               // the operations step's
};

// What the other shelves added to the exchange.
struct Tally {
    std::map<std::string, std::uint64_t> sent;
    std::uint64_t merged = 0;
};

// Every shelf but "_files": a table's failure ends the step; an "o:" or
// "d:" shelf's failure is said on standard error ("<space>: <shelf>:
// <error>") and passed over, and such a shelf is not exchanged at all with
// a door that is not one of the person's own. Then the table marks, then
// the own files of each "o:<session>" shelf.
peer::PeerResult<void> exchange_shelves(const std::vector<ShelfStore>& shelves, const DoorAt& door,
                                        const ShelvesAsk& ask, Tally& tally, store::sync::TableMarks& marks);

// The table marks after an exchange with `peer`: emptied when off, started
// afresh for another door, cut to `kept`, then each table the door marked
// whose mark here can be read set to (the door's, this device's).
void record_marks(store::sync::TableMarks& marks, std::string_view peer, const std::filesystem::path& folder,
                  const std::vector<std::string>& kept, bool off,
                  const std::map<std::string, std::string>& door_marks);

// The own files of one session: deletions applied, files this device lacks
// fetched, files the door asked for (`door_wants`; none when its exchange
// failed) sent. A failure stops this session's work and is said on
// standard error ("<space>: <session>'s own files: <error>").
void move_own_files(door::Exclusive<store::Store>& log, std::string_view session, const DoorAt& door,
                    const std::filesystem::path& folder, const std::optional<std::vector<std::string>>& door_wants);

}  // namespace tarnwick::daemon
