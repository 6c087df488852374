// Running a folder of a space as a session: a new one (id, gates, start,
// record, multi-host rows, lining up), the kept layout approved and drawn,
// or an existing folder session approved again and restarted.

#include "daemon/sessions/sessions.hpp"

#include <algorithm>
#include <optional>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/named_keys.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/sessions/folder_ids.hpp"
#include "daemon/sessions/run_steps.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/views.hpp"
#include "door/live_space.hpp"
#include "frames/arbiter.hpp"
#include "frames/fingerprint.hpp"
#include "model/row_values.hpp"
#include "model/settings.hpp"
#include "model/space_paths.hpp"
#include "rows/multihost.hpp"

namespace tarnwick::daemon {

namespace run_steps {

// Appends without looking for an older run of the same id, so callers check first that the session
// is not being served.
void keep_run(const std::shared_ptr<door::LiveSpace>& live, const std::shared_ptr<door::FrameRun>& run) {
    live->runs.write([&](std::vector<std::shared_ptr<door::FrameRun>>& runs) { runs.push_back(run); });
}

// Takes back one particular run after a lost race. It erases by pointer, not by id, because the
// call that won may have kept its own run under the same id.
void withdraw_run(Daemon& d, const std::shared_ptr<door::LiveSpace>& live, const std::shared_ptr<door::FrameRun>& run) {
    bool others = false;
    live->runs.write([&](std::vector<std::shared_ptr<door::FrameRun>>& runs) {
        std::erase(runs, run);
        others = std::ranges::any_of(runs, [&](const auto& kept) { return kept && kept->id == run->id; });
    });
    // Runs of one session id share one instance id. If two calls both started "blog", the loser
    // erases its own run, still finds the winner's and leaves the frame going; stopping it would
    // take down the winner's session too.
    if (others || !run->arbiter) return;
    if (auto arbiter = compute(d)) arbiter->stop_frame(live->instance_id(run->id));
}

Result<void> line_up(Daemon& d, std::string_view address) {
    return reconcile_sessions(d, address);
}

void apply_rows(Daemon& d, std::string_view address) { apply_published(d, address, Force::no); }

std::uint64_t wall_ms(Daemon& d) { return d.env().now_ms(); }

}  // namespace run_steps

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_not_a_folder = "path: a folder of this space";

std::string served_already(std::string_view wire) { return std::string(wire) + " is served already"; }

// Approves the kept layout by storing a fingerprint in the record's layout_approved, without
// adding a session for it.
Result<ordered_json> approve_layout(Daemon& d, std::string_view address, bool consent) {
    const KeptSpace kept = TRY(space_any(d, address));
    // The drawer session gets the layout's path, frame runtime and current approval before its
    // source is resolved.
    space::Session session = kept.record.drawer(kept.record.layout_id);
    session.path = kept.record.layout;
    session.runtime = space::Runtime::frame;
    session.approved = kept.record.layout_approved;
    const SessionSource source = TRY(session_source(d, kept.folder, session));
    // Comes before the consent, so a backend that may not run here is refused before any yes is
    // taken for it.
    TRY(backend_runs_here(kept.record, source.manifest));
    const std::optional<std::string> approved = TRY(consent_to(source.folder, source.manifest, consent));
    const space::Space record = TRY(edit_space(d, address, [&](space::Space& r) {
        r.layout_approved = approved;
        return true;
    }));
    // Called after the edit because it gets only the address: the new approval reaches it through
    // the stored record.
    apply_renderer(d, address);
    return info(d, kept.folder, record);
}

// Restarts a folder session that is in the record but not running, under a new approval. The id,
// title and the rest of its entry stay as they are.
Result<ordered_json> approve_again(Daemon& d, std::string_view address, std::string_view id, bool consent) {
    const std::string gone = std::string(id) + " is not in this space";
    const KeptSpace kept = TRY(space_any(d, address));
    const space::Session* found = kept.record.session(id);
    if (!found) return fail(ErrorKind::not_found, gone);
    // A copy, so the new approval can be set on it for the start while the record is still
    // unedited.
    space::Session session = *found;
    const SessionSource source = TRY(session_source(d, kept.folder, session));
    const std::optional<std::string> approved = TRY(consent_to(source.folder, source.manifest, consent));
    // Changed code asks the person again for the keys it uses.
    if (approved != session.approved) TRY(ask_keys_again(d, door::instance_id(address, id)));
    // Set only now, because the comparison above needs the old approval and the start below needs
    // the new one.
    session.approved = approved;

    bool started = false;
    if (const auto live = live_space(d, address)) {
        const auto run = TRY(start_session(d, live, kept.folder, session));
        run_steps::keep_run(live, run);
        started = true;
    }
    bool missing = false;
    const space::Space record = TRY(edit_space(d, address, [&](space::Space& r) {
        auto entry = std::ranges::find_if(r.sessions, [&](const space::Session& s) { return s.id == id; });
        // Found again by id, since the session may have been dropped while the code was starting.
        // In that case nothing is saved and the caller gets not found.
        if (entry == r.sessions.end()) {
            missing = true;
            return false;
        }
        entry->approved = approved;
        return true;
    }));
    if (missing) return fail(ErrorKind::not_found, gone);
    // Comes after the approval is saved, and only where a run was started; without a live space
    // the approval alone is stored.
    if (started) TRY(run_steps::line_up(d, address));
    tell_changed(d, "spaces", std::nullopt);
    return info(d, kept.folder, record);
}

// Offers this device as a host of a multi-host frame: its offer, host and
// seat rows, in that order, each written before the next. Nothing where
// the session has no seat, in a trial space, for a person who is not an
// owner, or without the seat's key here.
Result<void> place_multihost(Daemon& d, std::string_view address, const space::Space& record,
                             const space::Session& session, const std::string& fp) {
    // Takes the seat from the record passed in, which is why run_folder hands over the saved
    // record and not the one it read at the start.
    const auto seat = record.seat(session.id);
    if (!seat || seat->empty() || record.trial || !is_owner(d, address)) return {};
    if (!seat_key(d, record, session.id)) return {};
    const std::string device = device_name(d);
    const std::string person = d.user_did();
    // The offer carries the folder's path and the fingerprint of its code.
    TRY(write_row(d, address, multihost::offer_key(session.id, device),
                  multihost::OfferRow{session.path.value_or(""), fp}.to_text()));
    TRY(write_row(d, address, multihost::host_key(session.id, device), json{{"by", person}}.dump()));
    space::SeatRow row;
    row.address = *seat;
    row.by = person;
    row.multi = true;
    TRY(write_row(d, address, "seat/" + session.id, row.to_text()));
    return {};
}

}  // namespace

// Takes one of three routes: the kept layout that is not being drawn, a folder that already has a
// session, or a new session. The first two return early, so everything from the id onwards
// concerns a new session.
Result<ordered_json> run_folder(Daemon& d, std::string_view address, std::string_view path, bool frame, bool consent) {
    const KeptSpace kept = TRY(space_any(d, address));
    const space::Space& found = kept.record;
    const auto safe = space::safe_path(path);
    // A path that comes out empty is refused like an unsafe one, so no session is stored with an
    // empty path.
    if (!safe || safe->empty()) return fail(ErrorKind::invalid, std::string(k_not_a_folder));
    const std::string wire = space::wire_path(*safe);
    const space::Runtime runtime = frame ? space::Runtime::frame : space::Runtime::static_;
    const auto live = live_space(d, address);

    // With no live space the layout counts as not drawn. A layout that is being drawn falls
    // through and is treated like any other folder.
    if (frame && wire == found.layout && !(live && live->draws(found.layout_id)))
        return approve_layout(d, address, consent);
    if (auto existing = std::ranges::find_if(found.sessions, [&](const space::Session& s) { return s.path == wire; });
        existing != found.sessions.end()) {
        // Only a session that has an approval and is not running can be approved again, which is
        // how stop_changed leaves one whose code changed. One that is running, or has no approval,
        // is a conflict.
        if ((live && live->session(existing->id)) || !existing->approved)
            return fail(ErrorKind::conflict, served_already(wire));
        return approve_again(d, address, existing->id, consent);
    }

    // The same folder keeps one id across the person's devices.
    std::string id;
    // Path and runtime must both match. If another device serves "sites/blog" as a static site,
    // running it here as a static site takes over that id, while running it as a frame gets a
    // fresh one.
    for (const ElsewhereSession& other : elsewhere(d, address, found)) {
        if (other.mine && other.path == wire && runtime_says(other.runtime, runtime)) {
            id = other.id;
            break;
        }
    }
    if (id.empty()) id = found.fresh_session_id(folder_id_stem(wire));
    // Checks an id taken over from another device as well as a fresh one.
    TRY(space::check_frame_id(id));

    space::Session session;
    session.id = id;
    session.path = wire;
    session.runtime = runtime;
    session.since = run_steps::wall_ms(d);
    // Resolving the source, the backend gate and the consent all come before the start, so a
    // refusal leaves nothing running and nothing stored.
    const SessionSource source = TRY(session_source(d, kept.folder, session));
    TRY(backend_runs_here(found, source.manifest));
    session.approved = TRY(consent_to(source.folder, source.manifest, consent));

    // Stays null when the space is not live. The session is then only recorded, and the steps
    // below that need a run are skipped.
    std::shared_ptr<door::FrameRun> run;
    if (live) {
        run = TRY(start_session(d, live, kept.folder, session));
        run_steps::keep_run(live, run);
    }
    const KnownSeats known = TRY(known_seats(d, address));
    // Two runs of one folder may pass the check above together: the edit
    // looks again and the later one takes back what it started.
    bool taken = false;
    auto edited = edit_space(d, address, [&](space::Space& r) {
        if (std::ranges::any_of(r.sessions, [&](const space::Session& s) { return s.path == wire; })) {
            taken = true;
            return false;
        }
        r.sessions.push_back(session);
        (void)seat_known(d, r, known);
        return true;
    });
    // The run is withdrawn before the conflict is returned, and both checks come before the edit's
    // result is unpacked, so a lost race is reported as a conflict.
    if (taken && run) run_steps::withdraw_run(d, live, run);
    if (taken) return fail(ErrorKind::conflict, served_already(wire));
    const space::Space record = TRY(std::move(edited));

    // Needs the saved record, because seat_known runs inside the edit and the rows are written
    // only for a session that has a seat.
    if (source.manifest.multihost && frame)
        TRY(place_multihost(d, address, record, session, updates::fingerprint(source.folder)));
    if (run) TRY(run_steps::line_up(d, address));
    run_steps::apply_rows(d, address);
    tell_changed(d, "spaces", std::nullopt);
    return info(d, kept.folder, record);
}

}  // namespace tarnwick::daemon
