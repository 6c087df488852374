#pragma once
// Frame sessions: where a session's code comes from, whether it draws its
// space, its view for the owner's pages, and starting and waking it on this
// device; adding, pointing, dropping and stopping them, and reconciling
// them with the space's rows (`line_up_sessions`).
//
// Blocking: call on a blocking-pool thread. The sources and views read the
// disk inline; a start of code blocks on the arbiter up to its time-outs.
// A live space's record, run list and drawing slots are each read under
// their own lock for one look and released at once; the arbiter slot's
// mutex only while its handle is copied.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frames/manifest.hpp"
#include "model/space.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::arbiter {
class Arbiter;
}  // namespace tarnwick::arbiter

namespace tarnwick::space {
struct Published;
}  // namespace tarnwick::space

namespace tarnwick::door {
class LiveSpace;
struct FrameRun;
}  // namespace tarnwick::door

namespace tarnwick::daemon {

class Daemon;

// Where a session's frame comes from: its folder and manifest, and the two
// flags a mirror reads of it (a frame one device hosts at a time, with no
// server half).
struct SessionSource {
    std::filesystem::path folder;
    bool multihost = false;
    bool static_frame = false;
    library::Manifest manifest = library::Manifest::defaults();
};

// The library folder of the first frame with this id, canonical when that
// works; none when the library has none or it has no folder.
std::optional<std::filesystem::path> frame_folder(Daemon& d, std::string_view frame);

// The session's code folder and manifest: a library frame's folder, or the
// space folder's `path`, which must be a folder of the space (outside the
// profile folder) and, for runtime frame, hold a frame.json the space may
// hold. The refusal is one sentence for the person.
Result<SessionSource> session_source(Daemon& d, const std::filesystem::path& folder, const space::Session& session);
// Whether the session's frame is found and presents a space, the home or
// the control room.
bool draws(Daemon& d, const std::filesystem::path& folder, const space::Session& session);
// Whether the session's code is no longer where it was: the library lacks
// its frame, or its path is no folder of the space.
bool code_gone(Daemon& d, const std::filesystem::path& folder, const space::Session& session);
// Whether the session is the home's only conjure session, which stays.
bool conjure_stays(const space::Space& record, std::string_view id);
// The ids of the space's session rows written by this person, sorted, each
// once; none when the rows cannot be read.
std::vector<std::string> own_session_ids(Daemon& d, std::string_view address);

// The owner's view of one session. `live` is the space live here, or null;
// `pinned` the space's pinned session ids.
ordered_json session_info(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                          const space::Space& record, const space::Session& session,
                          const std::shared_ptr<const door::LiveSpace>& live,
                          const std::set<std::string>& pinned, const space::Published& published);

// The two gates before a server half runs here. The backend rule refuses a
// tandem frame in someone else's space where this person is a viewer.
Result<void> backend_runs_here(const space::Space& record, const library::Manifest& manifest);
// The keeper's consent: none for a frame without a server half, else its
// folder's fingerprint on yes and the consent sentence on no.
Result<std::optional<std::string>> consent_to(const std::filesystem::path& code, const library::Manifest& manifest,
                                              bool consent);

// The arbiter when one has been started, else null. Copies the slot's
// handle under its mutex and starts nothing.
std::shared_ptr<arbiter::Arbiter> compute(Daemon& d);
// A run of this code under that id, with no code running: its served
// root, its parsed manifest and the session view's manifest filled in.
std::shared_ptr<door::FrameRun> run_of(std::string_view id, const std::filesystem::path& code,
                                       const library::Manifest& manifest);
// Prepares a session's run of this code and, for a tandem frame, starts
// its server half in the arbiter (started first when none runs), pinned to
// `approved` when one is given; the instance is recorded and told it is on.
// In order: code beside its files without `public/` is refused; a missing
// LICENSE.txt the manifest promises is one "open: " line on standard output;
// the manifest's named keys are asked for the instance (allowed at once for
// the home's conjure session) and "keys" told when that recorded a new ask;
// a tandem frame without frame.ts is refused. A start that fails in the
// arbiter says "<address>/<id>: <reason>".
Result<std::shared_ptr<door::FrameRun>> start_tool(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                                   std::string_view id, const std::filesystem::path& code,
                                                   const library::Manifest& manifest,
                                                   const std::optional<std::string>& approved);
// Makes sure the arbiter runs (started when the slot is empty) and that
// the code folder runs on it for the instance, pinned to `approved` when one
// is given; the code starts only when no other instance runs that folder.
Result<std::shared_ptr<arbiter::Arbiter>> start_compute(Daemon& d, const std::optional<std::string>& approved,
                                                        const std::string& instance,
                                                        const std::filesystem::path& code);
// Starts a session on this device: its run, which the caller keeps where
// it belongs. A static site runs no code; a tandem folder starts only when
// its folder is still the one approved.
Result<std::shared_ptr<door::FrameRun>> start_session(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                                      const std::filesystem::path& folder,
                                                      const space::Session& session);
// Starts the session that draws the space with that frame (the kept layout
// when the id is the record's `layout_id`): its run, or null after one
// "open: " line on standard error.
std::shared_ptr<door::FrameRun> start_drawer(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                             const std::filesystem::path& folder, std::string_view frame);
// Starts the keeper's default frame for spaces as the drawer when it is
// another than what draws the space now (never in the home), seated under
// its own id: its run, or none. Never fails; a seat that cannot be saved is
// said as "<address>: a seat for <frame>: <error>".
std::shared_ptr<door::FrameRun> start_own_default(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                                  const std::filesystem::path& folder, const space::Space& record);
// Tells the arbiter, once each, of the space's running instances with code:
// its sessions, then its renderer and its kept layout. Nothing without an
// arbiter; never fails.
void wake_sessions(Daemon& d, const std::shared_ptr<door::LiveSpace>& live);

// `reconcile_sessions`, whose not-built answer means nothing more to line
// up yet; any other failure is passed up.
Result<void> line_up_sessions(Daemon& d, std::string_view address);

// Adds a session of a library frame to the space (own, else the copy kept
// here) and, where the space is live, starts it: the space's view after
// the change. Refuses, before anything is stored, a bad frame id, a frame
// not in the library, a web frame, one of the person's own tools outside
// an `own` space and a server half in a viewer's copy; a second conjure
// frame of the home (no `for`) adds nothing and answers the view as it is.
// A start that fails leaves the session saved.
Result<json> add_session(Daemon& d, std::string_view address, std::string_view frame, std::string_view title);
// The same for a tool of the home that opens the space `for_` names.
Result<json> add_session_for(Daemon& d, std::string_view address, std::string_view frame, std::string_view title,
                             const std::optional<std::string>& for_);
// Stops, in the record's order, each session's instance in the arbiter
// when one runs. Never fails.
void stop_frames(Daemon& d, std::string_view address, const space::Space& record);

// Points a library-frame session (no `path`, no `for`) at a visible file or
// folder of the space, or clears the pointer when `path` is none; saved,
// reconciled and told as "spaces". Each refusal is one sentence and changes
// nothing.
Result<void> set_session_open(Daemon& d, std::string_view address, std::string_view id,
                              const std::optional<std::string>& path);
// Removes a session: this device's offer row, its record entry, its run and
// instance here, its place, pin and (for a library frame no session row of
// the person names any more) seat rows, and its publish row: the space's
// view after. The home's only conjure frame stays.
Result<json> drop_session(Daemon& d, std::string_view address, std::string_view id);

// After a sync pass: stops, here, a kept layout that changed since it was
// approved while it draws the space (the renderer, the keeper's default or
// the kept slot draws instead), and each running session whose code is gone
// or whose folder's fingerprint left its approval; one line each on
// standard error. Does nothing for a space not live here; never fails.
void stop_changed(Daemon& d, std::string_view address);
// Restarts a session on the person's ask: a shipped frame's library copy
// refreshed first, its worker started again with a clean log when the
// arbiter runs its instance, and, in a space live here, its run re-read
// from its source; "spaces" told then. A failed restart is "<instance>:
// <reason>".
Result<void> reload_session(Daemon& d, std::string_view address, std::string_view id);
// The layout step of `stop_changed`.
void stop_changed_layout(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                         const space::Space& record, const std::shared_ptr<door::LiveSpace>& live);

}  // namespace tarnwick::daemon

// Running folders and moving sessions between the person's devices.
#include "daemon/sessions/folder_runs.hpp"
// Keeping, renaming, pinning, running elsewhere and hosting by several devices.
#include "daemon/sessions/actions.hpp"
