#pragma once
// The row watcher of a live space: one per space raised here, following the
// broadcast of its row log and turning each row under a reserved prefix into
// its effects (roster, link key, the frame that draws the space, seats and
// hosts, mirrors, published things, the space's record, the person's own
// rows, the notices of pages and of the owner's feed). A watcher that falls
// more than the broadcast's capacity behind runs one catch-up pass that
// applies every kind of row again.
//
// Threads: a watcher handles its rows on the runtime's blocking pool, one
// after another in broadcast order, each effect run to its end before the
// next; the rows waiting when it looks are handled as one batch
// (`dispatch_rows`); watchers of different spaces run side by side.
// Between batches it holds the daemon and the live space only weakly, so
// it keeps neither alive; the daemon holds the watchers, and a watcher ends
// when its channel closes or, at its next item, when the daemon or the live
// space is gone.
// The runtime must outlive the daemon.
//
// `apply_renderer`, `note_on_demand` and `settle_owner_key` are blocking
// and callable from any thread; none fails outward.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
}

namespace tarnwick::daemon {

class Daemon;
class Runtime;

// What rows of a space can set off, bound to one space. The daemon's own
// (`daemon_effects`) calls the appliers of each area; tests record calls.
class RowEffects {
public:
    virtual ~RowEffects() = default;
    virtual void apply_roster() = 0;
    virtual void apply_cap_row() = 0;
    virtual void apply_renderer() = 0;
    virtual void apply_published() = 0;
    virtual void note_on_demand() = 0;
    virtual void refresh_others() = 0;
    virtual void settle_seats() = 0;
    virtual void settle_hosts() = 0;
    virtual void settle_owner_key() = 0;
    virtual void mirror_held() = 0;
    // The only applier whose failure the watcher itself says.
    virtual Result<void> reconcile_sessions() = 0;
    virtual void apply_me_rows() = 0;
    virtual void tell_pages(std::string_view topic) = 0;
    virtual void tell_changed(std::string_view topic) = 0;
    // Whether the space is the person's home.
    virtual bool is_home() = 0;
};

// Runs the effects of one row key, every test of the table that holds, in
// table order: the roster for any reserved key; published things; door
// rows; sessions; seats and members; hosts; the owner's key; the drawing
// frame ("settings/renderer", "settings/kept_layout" exactly); the cap row
// ("settings/cap" exactly, or members); the owner's "spaces"; own rows. A
// key under no reserved prefix sets off nothing.
void dispatch_row(std::string_view address, std::string_view key, RowEffects& effects);
// Everything a missed row could have set off, once.
void catch_up(std::string_view address, RowEffects& effects);
// The effects of rows that arrived together (a key, or none for a missed
// stretch), each step once: every step runs at the place of its last run
// had each row been dispatched alone, so each row's own order holds. The
// appliers read the rows as they stand, so the outcome is that of
// dispatching row by row once every row is in the log.
void dispatch_rows(std::string_view address, std::span<const std::optional<std::string>> keys, RowEffects& effects);
// Says an applier's failure as "<address>: <what>: <error>".
void say_failed(std::string_view address, std::string_view what, const Result<void>& done);

// The daemon's effects for a live space.
std::unique_ptr<RowEffects> daemon_effects(Daemon& d, const std::shared_ptr<door::LiveSpace>& live);
using EffectsFor = std::function<std::unique_ptr<RowEffects>(Daemon&, const std::shared_ptr<door::LiveSpace>&)>;

// Starts the watcher of a live space: takes a receiver of its row log's
// broadcast now, under the log's lock (rows appended before are not seen),
// and replaces any watcher kept for the address. Returns at once.
void watch_rows(Daemon& d, Runtime& runtime, const std::shared_ptr<door::LiveSpace>& live,
                EffectsFor effects = daemon_effects);

// Puts into effect which frame draws the space (its layout, else its
// renderer, else the built-in view), brings the record's seats in line,
// settles seats and tells "spaces". Failures to save the seats are said as
// "<address>: seats: <error>".
void apply_renderer(Daemon& d, std::string_view address);
// Follows which doors keep the space whole; when that changed on a device
// that keeps the space whole, large tables forget the reading positions of
// the people who keep it only on demand.
void note_on_demand(Daemon& d, std::string_view address);
// Keeps in the vault ("record_key/<address>") the space's record key that
// this person's owner row seals to them, in someone else's space; forgets it
// when the row is deleted. Only a row written in the space's own name that
// verifies counts, and only exactly 32 bytes count as a key held. A failed
// vault write is said as "<address>: the space's key: <error>".
void settle_owner_key(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
