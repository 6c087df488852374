#pragma once
// One exchange of a copy kept here with the doors of its space, over the
// ways that lead to them: the devices tried one at a time, the first that
// answers either confirming that both sides are still level (when the
// caller allows the quiet shortcut) or running the full exchange; the
// failures and the answering way kept in the copy's sync state; the level
// noted for next time; the person's other devices nudged after something
// came in. Beside it: sync-now, the nudges, and the marks of door reach and
// of a lapsed copy.
//
// Blocking unless said: run on the blocking pool (or a thread of its own),
// never on a thread of the runtime. The exchange's callers hold the space's
// exchange turn (`exchange_once` and `sync_space` take it themselves); every
// write of the sync state here is one load-change-save under the space's
// filing turn, merged with what other writers saved meanwhile.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/sync/full_exchange.hpp"
#include "daemon/sync/level_rules.hpp"
#include "daemon/ways/ways.hpp"
#include "peer/errors.hpp"
#include "model/space.hpp"
#include "store/sync_state.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// What one exchange of a copy gives its caller: the copy's `error` as it
// stood before (empty when the last exchange succeeded or this one did not
// start), so that a repeated failure can be told from a new one, and the
// outcome.
struct OnceDone {
    std::string previous;
    Result<store::sync::Status> outcome;
};

// One exchange of the copy of `address` under its exchange turn; `quiet`
// lets a copy with nothing new on either side skip its full exchange. After
// the stop began: "this Tarnwick has shut down", nothing sent. A failure of
// a copy kept on demand tells its pages "tables".
OnceDone exchange_once(Daemon& d, std::string_view address, bool quiet);
// The same when no other exchange of the space holds its turn now; none
// when one does (nothing was done).
std::optional<OnceDone> exchange_if_free(Daemon& d, std::string_view address, bool quiet);

// The owner's sync-now: `exchange_once` without the quiet shortcut, its
// outcome only.
Result<store::sync::Status> sync_space(Daemon& d, std::string_view address);

// The exchange over the ways; the caller holds the exchange turn.
// Errors: "{} is not a replica here", "{} is paused", "no door for {}
// answered", the failures "<way>: <why>" joined with "; ", a failed save.
Result<store::sync::Status> exchange_ways(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                                          const space::Space& record, bool quiet);

// ---- level notes ----

// The note's door and its mark, when this side is quiet.
struct QuietNote {
    std::string door;
    std::string theirs;
    bool operator==(const QuietNote&) const = default;
};

// The quiet check: the space had a full exchange since start (or since the
// last wake), nothing is pending in its state, the note is under an hour
// old, this device's mark is the noted one and a walk of the folder finds
// nothing. Only reads; may run outside the turn.
std::optional<QuietNote> quiet_with(Daemon& d, std::string_view address, const std::filesystem::path& folder);

// The door's answer to SYNC.LEVEL over one way, or none on any trouble.
std::optional<DoorLevel> ask_level(Daemon& d, std::string_view address, const std::string& way, std::string_view mark);

// After a full exchange over `way` succeeded: the door's and this device's
// marks kept in the state, and the space counted in `levels_noted`. Never
// fails; a failed save is logged.
void note_level(Daemon& d, std::string_view address, const std::filesystem::path& folder, const std::string& way);

// Whether the space had a full exchange since start or the last wake.
bool levels_noted(Daemon& d, std::string_view address);
// Empties `levels_noted` (the tick, after the device slept).
void forget_levels(Daemon& d);

// ---- nudges ----

// SYNC.NUDGE to each device among the ways, one detached task per device in
// device-id order, that device's down marks forgotten first. Returns at
// once; outcomes are dropped. Any thread.
void nudge(Daemon& d, std::string_view address, std::vector<DoorWay> ways);
// `nudge` of the person's own other devices that serve the space (door rows
// the roster still admits). Only starts a task; any thread.
void nudge_own_doors(Daemon& d, std::string_view address);

// ---- the parts, for callers that bring their own doors (tests) ----

// What the exchange asks of the doors and of this device.
class WayDoors {
public:
    virtual ~WayDoors() = default;
    // The ways of the space, best first.
    virtual std::vector<ExchangeWay> ways(Daemon& d, std::string_view address) = 0;
    // Races one device's ways and signs in: the way that answered.
    virtual peer::PeerResult<std::string> reach(Daemon& d, const std::vector<std::string>& ways,
                                                std::string_view address) = 0;
    virtual std::optional<DoorLevel> ask_level(Daemon& d, std::string_view address, const std::string& way,
                                               std::string_view mark) = 0;
    virtual Result<Exchanged> full(Daemon& d, std::string_view address, const std::string& way,
                                   const std::optional<std::string>& device) = 0;
    // This device's level mark of the space, with the own stores.
    virtual std::string mark(Daemon& d, std::string_view address, const std::filesystem::path& folder) = 0;
    // The same mark, for a caller that has just walked the folder and
    // found its tables (as `store::sync::tables_on_disk(folder, {})`).
    virtual std::string mark_with(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                                  const std::set<std::string>& /*tables*/) {
        return mark(d, address, folder);
    }
    virtual void nudge_own(Daemon& d, std::string_view address) = 0;
};
// The peer transport's doors and this device's own mark.
WayDoors& program_ways();

OnceDone exchange_once(Daemon& d, std::string_view address, bool quiet, WayDoors& doors);
std::optional<OnceDone> exchange_if_free(Daemon& d, std::string_view address, bool quiet, WayDoors& doors);
// `read`, when given, is the copy's state the caller has just read, which
// the quiet check then takes rather than reading it again.
Result<store::sync::Status> exchange_ways(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                                          const space::Space& record, bool quiet, WayDoors& doors,
                                          const store::sync::State* read = nullptr);
std::optional<QuietNote> quiet_with(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                                    WayDoors& doors);
std::optional<QuietNote> quiet_with(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                                    WayDoors& doors, const store::sync::State& state);
void note_level(Daemon& d, std::string_view address, const std::filesystem::path& folder, const std::string& way,
                WayDoors& doors);

// One way that failed in an exchange.
struct WayFailed {
    std::string way;
    bool owner_door = false;
    std::string text;             // the error's outermost message
    bool not_a_member = false;    // the door said this device is no member
};
// way -> its short failure; a later failure of a way replaces an earlier one.
std::map<std::string, std::string> failed_ways(const std::vector<WayFailed>& failures);
// "<way>: <why>" joined with "; ".
std::string failure_lines(const std::vector<WayFailed>& failures);
// Whether the failures say the space's doors no longer take this device:
// an owner's door, or two others, refusing it as no member.
bool lapse_of(const std::vector<WayFailed>& failures);
// Whether an error's text names, anywhere along it, a door's refusal of
// this person: members only, a link rotated away, a seal it cannot open.
bool says_not_a_member(std::string_view text);

// One load, change and save of the copy's sync state under the space's
// filing turn, merged with what others saved meanwhile; `change` says
// whether it changed anything (nothing is saved otherwise). Gives whether
// it saved.
Result<bool> change_sync_state(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                               const std::function<bool(store::sync::State&)>& change);

// ---- marks for the owner's views ----

// Whether one of the person's own doors answered the last try; "status" is
// told on a change, or on a first true. Any thread, never blocks long.
void note_reach(Daemon& d, std::string_view door, bool answered);
// The copy's lapse mark set (now, at least 1) or cleared when it differs;
// "joined" told when it changed. Never fails; a failed save is logged.
void set_lapsed(Daemon& d, const std::filesystem::path& folder, std::string_view address, bool lapsed);
// For a copy kept here whose doors no longer take this person (its lapse
// mark set): the sentence that refuses new files into it, naming the
// space. None for any other space. Reads the copy's state; blocks.
std::optional<std::string> removed_from(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
