#pragma once
// Reading a space's rows whether or not the space is live here: its stores
// opened from the folder, the row log read once into a typed value, the
// rows under a prefix with the keys a reader sees, and the one shared
// handle per log that every append goes through.
//
// Any thread; blocking (the disk, and a live store's lock while a reader
// runs). A store's log is open in this process at most once: a second open
// object of one log would hand out the same sequence numbers again, so
// every store this daemon opens from a folder is shared through
// `Rows::logs` while anyone holds it, and closed when the last holder lets
// it go. The map's lock is held across an open, never across a read or a
// write of a store.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "door/exclusive.hpp"
#include "model/roles.hpp"
#include "model/row_values.hpp"
#include "store/op.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
}

namespace tarnwick::daemon {

class Daemon;

using RowStore = door::Exclusive<store::Store>;

// The rows area's state on the daemon: the logs open in this process, by
// log path, each shared while someone holds it; and the lines already said
// about rows from other devices that change nothing.
struct Watcher;
struct Rows {
    Locked<std::map<std::string, std::weak_ptr<RowStore>>> logs;
    Locked<std::set<std::string>> said;
    // The removals whose changes were taken back in this run, as
    // "<address> <did> <hlc>" (`take_back.hpp`).
    Locked<std::set<std::string>> taken_back;
    // The row watcher of each live space, by address (`watcher.hpp`).
    Locked<std::map<std::string, std::shared_ptr<Watcher>>> watchers;
    // The row log of each copy that is not served, by address, held open
    // from one quiet pass to the next (`kept_log_at`).
    struct Kept {
        std::filesystem::path folder;
        std::shared_ptr<RowStore> log;
    };
    Locked<std::map<std::string, Kept>> kept;
};

// Says "<address>: <what>" on standard error once per space and text: a
// row from another device that changes nothing is not said on every pass.
void say_once(Daemon& d, std::string_view address, std::string_view what);

// A store held locked, with the handle that keeps it open.
struct HeldStore {
    std::shared_ptr<RowStore> handle;
    RowStore::Held lock;
};
// Locks the store and keeps its handle with the lock.
HeldStore hold_locked(std::shared_ptr<RowStore> handle);

// The store of those paths, shared with whoever holds it already, else
// opened (compacted only when allowed) with this device's replica id.
Result<std::shared_ptr<RowStore>> shared_log(Daemon& d, const door::ShelfPaths& paths,
                                             store::Compaction compaction = store::Compaction::never);
// Lets the logs inside a folder moved away or removed go: their stores are
// no longer shared and their claims are released (`Store::
// release_claims_under`), so a folder made at that path later opens logs of
// its own; holders keep reading theirs, whose files are gone, and their
// writes are refused.
void let_logs_go_under(Daemon& d, const std::filesystem::path& folder);
// A shelf's store of a space that is own or kept here, opened from its
// folder (shared as above); the second lookup's error when neither.
Result<std::shared_ptr<RowStore>> store_on_disk(Daemon& d, std::string_view address, const door::Shelf& shelf);
// The row log of a folder whose space cannot be looked up by address yet.
Result<std::shared_ptr<RowStore>> store_on_disk_at(Daemon& d, const std::filesystem::path& folder);
// The row log of a copy kept in that folder and not served, held open for
// the passes after this one: reading a large log again on every quiet
// pass is most of what a quiet copy costs. Shared as above, so a writer
// meanwhile writes through this same store. Closed by `close_kept_log`.
Result<std::shared_ptr<RowStore>> kept_log_at(Daemon& d, std::string_view address,
                                              const std::filesystem::path& folder);
// Lets the held row log of the space go (the space closes, goes, or is
// served, whose live space holds its log from then on).
void close_kept_log(Daemon& d, std::string_view address);
// A shelf's store: the live space's cached one, else from the folder.
Result<std::shared_ptr<RowStore>> hold(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                       const std::filesystem::path& folder, const door::Shelf& shelf);

// Runs `read` over the space's row log (the live one under its lock, else
// the one on disk); false, without running it, when the log cannot be
// opened.
bool with_row_log(Daemon& d, std::string_view address, const std::function<void(const store::Store&)>& read);
// The row log read once into a value; the value-initialised result (an
// empty map, set or list, nothing published) when it cannot be read.
template <class F>
std::invoke_result_t<F&, const store::Store&> from_log(Daemon& d, std::string_view address, F&& read) {
    std::invoke_result_t<F&, const store::Store&> out{};
    with_row_log(d, address, [&](const store::Store& rows) { out = read(rows); });
    return out;
}

// The ops holding a value under the prefix, in key order, keyed as a
// reader of the space sees them; a shelf with no log yet gives none and
// creates nothing.
Result<std::vector<store::Op>> cells(Daemon& d, std::string_view address, std::string_view prefix);
// The same ops handed to `read` as they lie in the store, with the store
// held: each op's key follows `presented` (empty for the row log), so that
// a reader of many rows copies none of them.
using CellsReader = std::function<void(std::span<const store::OpRef> ops, std::string_view presented)>;
Result<void> with_cells(Daemon& d, std::string_view address, std::string_view prefix, const CellsReader& read);
// The log that holds the prefix, held, with the prefix within it and the
// keys' presented start: none where the space keeps no such log yet.
using LogVisit =
    std::function<void(const store::Store* log, std::string_view within, std::string_view presented)>;
Result<void> with_log(Daemon& d, std::string_view address, std::string_view prefix, const LogVisit& visit);
// Whether this device's door row in the person's name stands in the space;
// false when the space cannot be read.
bool has_door_row(Daemon& d, std::string_view address);
// The space's roster; empty when its rows cannot be read.
roles::MemberList space_members(Daemon& d, std::string_view address);
// The folders linked into the space, each with who linked it in.
space::Links links_of(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
