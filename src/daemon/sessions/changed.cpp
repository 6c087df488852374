// Stopping, after a sync pass, what no longer matches what the keeper
// approved: the kept layout while it draws the space, and running sessions
// whose code is gone or whose folder changed.

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "frames/arbiter.hpp"
#include "frames/fingerprint.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// When code is both gone and changed, gone wins, so the log line in stop_one gives the missing
// code as the reason.
enum class Verdict { runs, gone, changed };

// Always hashed in full: sync may place a changed file under an unchanged
// size and time, so no cheaper look counts as unchanged.
Verdict verdict_on(Daemon& d, const fs::path& folder, const space::Session& session) {
    const bool gone = code_gone(d, folder, session);
    // Without an approved fingerprint there is nothing to compare, so such a session is stopped
    // only when its code is gone, however much its files changed.
    if (!session.approved) return gone ? Verdict::gone : Verdict::runs;
    const auto source = session_source(d, folder, session);
    // Approved code whose source cannot be resolved counts as changed: what cannot be hashed
    // cannot be shown to match the approval.
    if (!source) return gone ? Verdict::gone : Verdict::changed;
    if (gone) return Verdict::gone;
    return updates::fingerprint(source->folder) != *session.approved ? Verdict::changed : Verdict::runs;
}

// Takes the run off the door and stops its frame, but leaves the space's record alone. The session
// keeps its old approval there, and that is the state from which run_folder lets the person
// approve the folder again.
void stop_one(Daemon& d, std::string_view address, const std::shared_ptr<door::LiveSpace>& live,
              const std::string& id, Verdict verdict) {
    live->runs.write([&](auto& runs) { std::erase_if(runs, [&](const auto& run) { return run && run->id == id; }); });
    if (const auto arbiter = compute(d)) arbiter->stop_frame(live->instance_id(id));
    // Said once it is so: the door no longer serves the session.
    diag(address, id + (verdict == Verdict::gone ? "'s code is gone: stopped" : " changed since it was approved: stopped"));
    live->notice();
    // A failure here is only logged, so the change is still announced and stop_changed goes on to
    // the remaining sessions.
    if (auto lined = line_up_sessions(d, address); !lined) diag(address, "session rows: " + lined.error().message);
    changed(d, "spaces");
}

bool layout_unchanged(Daemon& d, const fs::path& folder, const space::Space& record) {
    const auto source = session_source(d, folder, record.drawer(record.layout_id));
    if (!source || source->manifest.kind != library::Presents::space) return false;
    // Only a tandem layout needs an approval. Any other layout that resolves and presents a space
    // counts as unchanged without being hashed.
    if (source->manifest.frame_type != library::FrameType::tandem) return true;
    return record.layout_approved && *record.layout_approved == updates::fingerprint(source->folder);
}

}  // namespace

// Acts on two of the four cases: a layout that is drawn but no longer matches is replaced, and one
// that matches but is not drawn goes to apply_renderer. Drawn and matching, or neither, is left as
// it is.
void stop_changed_layout(Daemon& d, std::string_view address, const fs::path& folder, const space::Space& record,
                         const std::shared_ptr<door::LiveSpace>& live) {
    if (record.layout_id.empty()) return;
    const auto drawing = live->drawer.get();
    const bool drawn = drawing && drawing->id == record.layout_id;
    const bool unchanged = layout_unchanged(d, folder, record);
    if (drawn && !unchanged) {
        if (const auto arbiter = compute(d)) arbiter->stop_frame(live->instance_id(record.layout_id));
        std::shared_ptr<door::FrameRun> next;
        // The replacement is the first of three that exists: the chosen renderer, the space's own
        // default, then the run held in kept_drawer. Taking the last one empties its slot, so the
        // same run is not held in both places.
        if (!record.renderer.empty()) next = start_drawer(d, live, folder, record.renderer);
        if (!next) next = start_own_default(d, live, folder, record);
        if (!next) next = live->kept_drawer.write([](std::shared_ptr<door::FrameRun>& slot) { return std::exchange(slot, nullptr); });
        live->drawer.set(std::move(next));
        diag(address, "the layout " + record.layout + " changed since it was approved: stopped");
        live->notice();
        changed(d, "spaces");
    } else if (!drawn && unchanged) {
        apply_renderer(d, address);
    }
}

void stop_changed(Daemon& d, std::string_view address) {
    const auto found = space_any(d, address);
    const auto live = live_space(d, address);
    if (!found || !live) return;
    stop_changed_layout(d, address, found->folder, found->record, live);
    mirror_held(d, address);
    for (const space::Session& session : found->record.sessions) {
        // Skipping sessions with no live run also spares the full hash of their folders.
        if (!live->session(session.id)) continue;
        const Verdict verdict = verdict_on(d, found->folder, session);
        if (verdict != Verdict::runs) stop_one(d, address, live, session.id, verdict);
    }
}

// Builds the instance ids from the address and the record, so it needs no live space. It leaves a
// live space's list of runs untouched.
void stop_frames(Daemon& d, std::string_view address, const space::Space& record) {
    const auto arbiter = compute(d);
    if (!arbiter) return;
    for (const space::Session& session : record.sessions) arbiter->stop_frame(door::instance_id(address, session.id));
}

}  // namespace tarnwick::daemon
