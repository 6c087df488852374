#pragma once
// The person's own rows under "me/" in the home, as the daemon keeps them:
// the home's own-rows key, sealed rows written, read and pruned, the
// profile record changed under its lock, and the writing pass that makes
// the home's "me/" rows say what this device knows.
//
// Any thread; everything here blocks (the disk, the vault, a live store's
// lock). `me_lock` (an AsyncMutex taken blocking) is held by the writing
// pass from its take-overs to its end and by every other read-and-rewrite
// of own rows; the vault mutex and a live store's lock are held only for
// single reads or writes, never across another wait. No lock is held while
// a value is opened.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/library_marks.hpp"
#include "model/keeper.hpp"
#include "model/own_rows.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/async_mutex.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace tarnwick::vault {
class Vault;
}
namespace tarnwick::door {
class LiveSpace;
}

namespace tarnwick::daemon {

class Daemon;

// Row key to stored text; none for a deletion.
using RowTexts = std::map<std::string, std::optional<std::string>, std::less<>>;

// Space row key to the plain text this device last computed for it.
using SpaceTexts = std::map<std::string, std::string, std::less<>>;

struct PassTurn;
// Who runs a writing pass now and who waits for the next one (`tell_my_devices`
// and the other starters share it): a start while one waits joins that one.
struct PassQueue {
    std::mutex mutex;
    std::condition_variable_any turn;
    bool running = false;
    std::shared_ptr<PassTurn> waiting;
    std::uint64_t begun = 0;  // passes begun since the daemon started
};

// The applying pass runs one at a time: a start while one runs asks it for
// one more round and returns, so the runner takes in what came meanwhile.
struct ApplyQueue {
    std::mutex mutex;
    bool running = false;
    bool again = false;
    std::uint64_t rounds = 0;  // rounds run since the daemon started
};

// The join tasks of applying passes: one joins at a time, in order.
struct JoinTasks {
    std::mutex turn;
    std::mutex mutex;
    std::condition_variable ended_signal;
    std::uint64_t started = 0;
    std::uint64_t ended = 0;
};

// The own-rows area's state on the daemon.
struct OwnRows {
    // Held by the writing pass from its take-overs to its end, and by every
    // other edit that reads an own row and writes it back.
    AsyncMutex me_lock;
    // What this device last applied or wrote for each own row, in memory
    // only: the writing pass never overwrites a row another device changed
    // and this device has not yet taken in.
    Locked<RowTexts> me_applied;
    // Serialises the first writers of own rows, so that one home and one
    // own-rows key come into being.
    AsyncMutex making;
    PassQueue passes;
    // The last library marks and the map built from them.
    LibraryCache library;
    // The space rows' plain texts as the last completed writing passes
    // computed them: a row another device wrote is not sealed over again
    // while this device's view of that space stays what it was.
    Locked<SpaceTexts> space_computed;
    ApplyQueue applying;
    JoinTasks joins;
};

// ---- the home's own-rows key ----

// The vault entry that holds it: "me_cap/<home>".
std::string me_key_slot(std::string_view home);
// The own-rows key of the home ("me_cap/<home>" in the vault), for every
// writer and reader; never makes one. Nothing when it is missing or not 32
// bytes.
std::optional<hail::CapabilityKey> me_key(Daemon& d, std::string_view home);
// The own-rows key for a writer: makes the home when this device has none
// and none lives elsewhere, makes the home's record key when the home is
// here without it, and mints the own-rows key there when it is missing.
// Fails with "this device serves a copy of the person's home and makes
// none", "no home here yet", "home's key is not here yet", or the error of
// the step that made something.
Result<hail::CapabilityKey> home_key_to_write(Daemon& d);
// The own-rows key for the writing pass: on the device that keeps the
// home's folder it is minted when missing, as for a writer, since the
// pass's space and key rows are what the person's other devices join by,
// whether or not a sealed row was written first; elsewhere, `me_key`.
// Takes only the vault lock (the pass runs inside the home's raise, which
// a writer may hold the making turn across). The vault's error.
Result<std::optional<hail::CapabilityKey>> me_key_for_pass(Daemon& d, std::string_view home);

// ---- sealed rows ----

// Writes one row under the exact row key into the home, its value sealed
// (compact JSON, object keys in ascending order); none writes a deletion.
Result<void> me_write(Daemon& d, std::string_view row_key, const std::optional<json>& value);
// The same for a typed record handed as its JSON text (kept in its own
// field order).
Result<void> me_write_text(Daemon& d, std::string_view row_key, std::optional<std::string_view> json_text);
// The same under the hashed row key of the id.
Result<void> me_put(Daemon& d, std::string_view prefix, std::string_view id, const std::optional<json>& value);

struct MeRow {
    std::string key;
    json value;
};
// The live items under the prefix: each key's winning value, oldest change
// first by hlc (equal hlc in key order); deleted items and rows that do not
// open are left out. Never fails: no home, no key or no log gives none.
std::vector<MeRow> me_rows(Daemon& d, std::string_view prefix);
// The values of `me_rows`, in the same order.
std::vector<json> me_entries(Daemon& d, std::string_view prefix);
// Deletes the items whose "at" (0 when missing) plus `age` is not after
// `now` and whose text `id_member` is set, under the row key `me_rows`
// gave; a failed delete is the line "me: <prefix>: <error>". Gives how many
// were deleted.
std::size_t me_prune(Daemon& d, std::string_view prefix, std::string_view id_member, std::uint64_t age,
                     std::uint64_t now);
// Whether exactly this key holds a value in the space's row log; false when
// the log cannot be read.
bool row_stands(Daemon& d, std::string_view space, std::string_view row_key);

// Takes a "me/secret/<name>" row into the vault the caller holds locked:
// the secret under <name>, and for a 32-byte "space_key/" secret also its
// "record_key/<address>". A refused put is the line "me: <name>: <error>".
// Gives the secret, or nothing when the row does not open.
std::optional<SecretBytes> take_secret(vault::Vault& vault, const hail::SigningKey& identity,
                                       std::string_view row_key, std::string_view value);

// ---- keeper access ----

// Changes the profile record under its write lock and saves it there; a
// change enters memory only once it is saved. On success the person's
// other devices are told (`tell_my_devices`); a failed save is returned and
// tells nobody.
Result<void> edit_keeper(Daemon& d, const std::function<void(keeper::Keeper&)>& change);
// The same, telling nobody: for changes that came from the other devices.
Result<void> edit_keeper_quietly(Daemon& d, const std::function<void(keeper::Keeper&)>& change);
// The control room's colour mode: exactly "day", "night" or "system"
// ("system" stores none), through `edit_keeper`; any other text is refused
// with nothing changed.
Result<void> set_mode(Daemon& d, std::string_view mode);

// ---- the writing pass ----

// One standing "me/" row of the home: its winning op's value (none for a
// deletion) and whether another device wrote it.
struct StandingRow {
    std::string key;
    std::optional<std::string> value;
    bool by_other = false;
};

// What one pass knows, handed to every step that adds wanted rows. Values
// are in their stored form (plain JSON text for keeper rows, sealed text
// for sealed rows); the write step compares and writes them as they are.
struct PassRows {
    std::vector<StandingRow> existing;       // in key order
    RowTexts existing_map;                   // row key -> standing value or deletion
    std::set<std::string, std::less<>> unapplied;  // written elsewhere, not yet taken in here
    std::set<std::string, std::less<>> own;        // last written by this device
    RowTexts wanted;                         // written in key order; a later entry replaces one before

    void want(std::string key, std::optional<std::string> value);
    // The family rule: every standing row under the prefix with a value
    // and not in `rows` becomes a wanted deletion, every entry of `rows` a
    // wanted row.
    void want_family(std::string_view prefix, const std::map<std::string, std::string, std::less<>>& rows);
};

// The writing pass. Ends with success, changing nothing, when there is no
// home, this computer was removed, the home is not live here, or its copy
// here never synced. Starts queue on `me_lock`; a start while another
// waits joins that one and has its result.
Result<void> sync_me_rows(Daemon& d);
// The pass's step that reads the standing "me/" rows once (the live home's
// under its store lock, else from its folder; none when neither opens) and
// takes the unapplied set from `me_applied`; the wanted table starts empty.
PassRows standing_rows(Daemon& d, std::string_view home);
// The pass's write step: each wanted row, in key order, whose text differs
// from the standing one and that is not unapplied, written and noted in
// `me_applied`; the first failed write ends it with its error.
Result<void> write_wanted(Daemon& d, std::string_view home, const PassRows& rows);
// Starts one pass in a background task labelled "me"; returns at once, and
// starts nothing when a pass is waiting that has not begun. A failure is
// printed "me: <error>".
void tell_my_devices(Daemon& d);

// Steps the pass calls. Take-overs of the lists older versions kept, each
// run once per pass under `me_lock` before the standing rows are read; a
// failure is returned, and the pass prints its line and goes on:
// the vault's "book" and "following" as "me/contact/" and "me/follow/" rows;
Result<void> take_over_people(Daemon& d);
// a map kept whole under `entry`, each item written as <prefix><key>;
Result<void> take_over_hashed(Daemon& d, std::string_view prefix, std::string_view entry);
// a map kept whole under `entry`, each item's `id_member` set to its key and
// the item put under that id;
Result<void> take_over_list(Daemon& d, std::string_view prefix, std::string_view entry,
                            std::string_view id_member);
// the profile's followers file.
Result<void> take_over_followers(Daemon& d);
// Adds the keeper rows (display, devices, tools, defaults, pointers,
// settings, style files, the library) to the wanted table; writes nothing.
Result<void> keeper_step(Daemon& d, PassRows& rows);
// With the own-rows key at hand: the named keys as "me/apikey/" rows (the
// family rule), a row per space kept here that is not the home, the trial
// or left ("me/space/"), a deletion of the rows this device wrote for left
// spaces, then the sealing of those rows, keeping the standing text for
// an unchanged plaintext. The space texts computed go to `computed`.
// Without the key nothing is wanted. Fails with the vault's or the seal's
// error.
Result<void> key_and_space_steps(Daemon& d, std::string_view home, PassRows& rows, SpaceTexts& computed);
// A "me/secret/<slot>" row sealed to the person for every secret slot of
// the vault but the trial space's, unless the standing row opens to the
// same bytes (or cannot be opened here, without the identity key).
Result<void> secret_step(Daemon& d, PassRows& rows);
// A shared device of the person holds no identity, so the "me/secret/"
// copy of the own-rows key is closed to it; it gets the key as a row
// sealed to its own device key instead. On a device that holds the
// identity and the key: a "me/sharedkey/<address>" row for each device the
// roster names as shared, the key sealed to that device with the row key
// as associated data, written only where none stands (the key is minted
// once per home, and a sealed row cannot be compared without the
// recipient's key); a standing row for a device no longer shared becomes a
// wanted deletion. Elsewhere nothing is wanted. Never fails.
void shared_key_step(Daemon& d, std::string_view home, PassRows& rows);
// "me/sharedkey/<device address>".
std::string shared_key_row(std::string_view device);
// After a completed write step: the computed space texts replace those
// kept.
void keep_space_texts(Daemon& d, const SpaceTexts& computed);
// The "me/library" map of the installed frames (library_marks.hpp), the
// listing and fingerprints done on the blocking pool (inline when the
// caller is on it, or on no runtime) while the caller waits; fingerprints
// only when a mark changed since the last call. A failed listing gives the
// empty map.
json library_marks(Daemon& d);

// The other devices' rows taken in.
// Takes the changed "me/apikey/" rows (row key to sealed value, none for a
// deletion) into the vault's key map under the vault lock: a value that
// opens with `key` to a text "name" and a "row" that reads as a key is
// merged (`keys::take`), a deletion drops the name whose row key it is.
// Nothing happens when the map does not read. When the map changed it is
// stored back ("me: the keys: <error>" when that fails) and "keys" told.
// Gives whether the map changed. Blocks on the vault's write.
bool apply_key_rows(Daemon& d, const hail::CapabilityKey& key, const RowTexts& rows);
// The applying pass: the "me/" rows the person's other devices wrote into
// the home and this device has not taken in yet, turned into what they say
// here (lists told, named keys, spaces joined, left, paused or joined again,
// link keys, secrets, seat keys, the profile record). Returns at once for
// any other space. One runs at a time; a call while one runs has it go
// round once more and returns. Never fails: what goes wrong is said on
// standard error.
Result<void> apply_me_rows(Daemon& d, std::string_view address);
// The applying pass's keeper steps over the rows new here (`rows`) and the
// keys of all "me/" rows of the home: the removal notice answered once,
// the profile record's rows merged under one edit that tells nobody, the
// card and the own spaces' owner lists refreshed, the style files written.
// Gives whether the record was saved.
bool take_keeper_rows(Daemon& d, std::string_view home, const RowTexts& rows,
                      const std::set<std::string, std::less<>>& keys);
// The applying pass's step for this device's "me/sharedkey/" row among
// the changed rows: opened with this device's key, it becomes the own-rows
// key, unless the vault holds one already (what is here stays). A row that
// does not open, or opens to other than 32 bytes, changes nothing. Gives
// false only when the vault refused the key ("me: <slot>: <error>"), so
// that a later pass takes the row again.
bool take_shared_key(Daemon& d, std::string_view home, const RowTexts& changed);
// Whether a row key is one of the profile record's rows.
bool keeper_row(std::string_view row_key);
// Waits until every join task started so far has ended.
void wait_joins(Daemon& d);

// ---- own rows kept for other areas ----

// Keeps a minted invitation at the home as "me/invite/<id>" (the id as the
// caller hashed it), sealed with the own-rows key; none writes a deletion.
// Tells "invites" once written. The errors of `home_key_to_write`, "no home
// here yet", the seal's or the write's.
Result<void> put_invite(Daemon& d, std::string_view id, const std::optional<Invite>& invite);
// Puts an invitation the person failed to accept back among those received,
// unless one to that address is there; tells "invitations" once written, or
// prints "invitation: <address> could not be kept for Join: <error>". Gives
// back `error`.
Error put_back_invitation(Daemon& d, std::string_view address, const json& invitation, Error error);
// Notes that one of the person's devices restarts: "me/restarting/<its
// address>" with the time now in whole seconds as plain decimal text. "no
// home" without one; the write's error.
Result<void> note_restarting_for(Daemon& d, std::string_view device);
// The person's identity seed sealed to one of their own devices (a DID of
// the keeper's devices whose note says mine), as unpadded base64url;
// nothing for any other identity, without a seed, or when sealing fails.
std::optional<std::string> sealed_seed_for(Daemon& d, std::string_view device);
// Every live space, in no particular order.
std::vector<std::shared_ptr<door::LiveSpace>> live_spaces(Daemon& d);

// The person's eleven lists gathered from own rows in the forms the vault
// once held them, for the recovery seal: (vault entry name, compact JSON).
std::vector<std::pair<std::string, std::string>> lists_to_recover(Daemon& d);

// ---- the person's acts ----

// Writes into the home the rows that make every other device of the person
// forget the space ("me/left/" put, "me/space/" and a standing
// "me/paused/" deleted), under `me_lock`.
Result<void> say_left(Daemon& d, std::string_view home, std::string_view address);
// Writes the paused act of the space into the home when `paused`, else
// deletes it where it stands; nothing without a home or its own-rows key.
// Never fails: what goes wrong is said on standard error.
void say_paused(Daemon& d, std::string_view address, bool paused);

}  // namespace tarnwick::daemon
