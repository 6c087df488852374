#pragma once
// A space's frame sessions kept in line with its rows: this device's
// `session/<user>#<device>/<id>` rows, and which sessions a reconciliation
// hands over to a newer device or drops. The deciding parts are pure, so
// that what another device wrote can be tried without a daemon.
//
// Blocking: the rewrite waits on the live space's `session_turn` and
// writes through the row log.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/row_values.hpp"
#include "model/space.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
struct FrameRun;
}  // namespace tarnwick::door
namespace tarnwick::library {
struct Manifest;
}  // namespace tarnwick::library

namespace tarnwick::daemon {

class Daemon;

using Runs = std::vector<std::shared_ptr<door::FrameRun>>;

// A row this device has: its latest value (none: deleted) and the clock of
// the op that wrote it.
struct HeldRow {
    std::optional<std::string> value;
    std::uint64_t hlc = 0;
};
// One write: the key and the value, none for a deletion.
struct RowChange {
    std::string key;
    std::optional<std::string> value;
    bool operator==(const RowChange&) const = default;
};

// What a rewrite made of one run: the inputs that decide the row's text
// (the session, its seat, the run's folder, manifest and icon, and the row
// held under its key) and that text. A later rewrite whose inputs for the
// key are all equal takes the text as it is, without parsing the held row
// or encoding the new one again.
struct BuiltRow {
    space::Session session;
    std::string seat;
    std::string source;
    std::shared_ptr<const library::Manifest> manifest;
    std::string icon;
    std::optional<std::string> held;
    std::uint64_t held_hlc = 0;
    std::string text;
};
// The rows of one rewrite: the prefix of this device's keys
// (`session/<user>#<device>/`) and, by session id, what was built.
struct BuiltRows {
    std::string prefix;
    std::map<std::string, BuiltRow, std::less<>> by_id;
};

// The row this device writes for a run of a session: the session's own
// fields, the run's manifest (its name when the title is empty, the type
// capitalised, the description cut to 600 characters) and the record's
// seat, with that `since`.
space::SessionRow own_session_row(const space::Space& record, const space::Session& session,
                                  const door::FrameRun& run, std::string_view user, std::string_view device,
                                  std::uint64_t since);
// What turns the held rows into the rows the runs want: deletions of held
// rows no run wants, then writes of what is new or differs byte for byte.
// A first row has no `since`; the first change to it takes the clock of
// the op that wrote it, and later versions keep that.
// With `built`, the texts of the last call are taken where their inputs
// stand, and `built` holds this call's afterwards.
std::vector<RowChange> session_row_changes(const space::Space& record, const Runs& runs, std::string_view user,
                                           std::string_view device, const std::map<std::string, HeldRow>& held,
                                           BuiltRows* built = nullptr);
// Rewrites this device's session rows of the live space under its
// `session_turn`; the first read or write error.
Result<void> rewrite_session_rows(Daemon& d, door::LiveSpace& live, const space::Space& record, const Runs& runs,
                                  std::string_view user, std::string_view device);

// A row's start time: its `since`, else the clock of the op that wrote it.
std::uint64_t started(const space::SessionRow& row);
// The runs to stop here, in run order: not an admin frame, not hosted by
// several devices, with this device's first row for the id and a row of
// the same person on another device that started strictly later.
std::vector<std::string> handed_over(const Runs& runs, const std::vector<space::SessionRow>& rows,
                                     const std::set<std::string, std::less<>>& multi, std::string_view user,
                                     std::string_view device);
// The first session of the record that a drop row drops: without `for`,
// not the home's staying conjure session, dropped by the person (or by
// anyone when `allow_any`) after its `since`.
std::optional<std::string> to_drop(const space::Space& record,
                                   const std::map<std::string, std::pair<std::string, std::uint64_t>>& dropped,
                                   std::string_view user, bool allow_any);

}  // namespace tarnwick::daemon
