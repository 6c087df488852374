// Taking over here a session another device of the person runs, and taking
// a session off this device.

#include <algorithm>
#include <optional>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/sessions/run_steps.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/views.hpp"
#include "door/live_space.hpp"
#include "frames/arbiter.hpp"
#include "frames/manifest.hpp"
#include "rows/multihost.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::daemon {
namespace {

// Shared by the early check and the check inside the edit, so both give the person the same words.
std::string runs_here_already(std::string_view id) { return std::string(id) + " already runs here"; }

// Stores the session, seated, unless a session of that id got there first.
Result<space::Space> store_taken(Daemon& d, std::string_view address, const space::Session& session,
                                 const KnownSeats& known, bool& taken) {
    // The taken flag lets the caller tell a lost race from an edit that failed: a closure that
    // returns false only means nothing was saved.
    return edit_space(d, address, [&](space::Space& r) {
        if (r.session(session.id)) {
            taken = true;
            return false;
        }
        r.sessions.push_back(session);
        (void)seat_known(d, r, known);
        return true;
    });
}

// Like the new-session route of run_folder, but with the id, title and runtime of the other
// device, and with no consent step. The session is stored without an approval, so a later change
// to its files does not stop it; only its code going away does.
Result<ordered_json> run_folder_here(Daemon& d, std::string_view address, std::string_view id,
                                     const std::string& path, const std::string& title, space::Runtime runtime) {
    const KeptSpace kept = TRY(space_any(d, address));
    space::Session session;
    session.id = std::string(id);
    session.title = title;
    session.path = path;
    session.runtime = runtime;
    session.since = run_steps::wall_ms(d);
    const auto source = session_source(d, kept.folder, session);
    if (!source) return fail(ErrorKind::not_found, path + " is not on this device yet — it arrives with the space's files");
    // An approval belongs to the device where it was given, so a folder with a backend is refused
    // here before anything is started.
    if (source->manifest.frame_type == library::FrameType::tandem)
        return fail(ErrorKind::forbidden, path + " has a backend, which runs on a device by your yes there: open this "
                                                 "space on that device and choose Run as a frame on the folder");

    const auto live = live_space(d, address);
    std::shared_ptr<door::FrameRun> run;
    if (live) {
        // Started before it is stored, so a folder that fails to start leaves no session in the
        // record.
        run = TRY(start_session(d, live, kept.folder, session));
        run_steps::keep_run(live, run);
    }
    const KnownSeats known = TRY(known_seats(d, address));
    bool taken = false;
    auto stored = store_taken(d, address, session, known, taken);
    // Another call stored this id first. Only this call's run is taken back, and the frame keeps
    // going if the other call's run is still listed.
    if (taken && run) run_steps::withdraw_run(d, live, run);
    if (taken) return fail(ErrorKind::conflict, runs_here_already(id));
    const space::Space record = TRY(std::move(stored));
    if (run) TRY(run_steps::line_up(d, address));
    run_steps::apply_rows(d, address);
    tell_changed(d, "spaces", std::nullopt);
    return info(d, kept.folder, record);
}

}  // namespace

// Refuses, in order, a session already in this record, one hosted by several devices, and one that
// no other device of this person runs. A session with a path then goes the folder way, and the
// rest is for library frames.
Result<ordered_json> run_here(Daemon& d, std::string_view address, std::string_view id) {
    const KeptSpace kept = TRY(space_any(d, address));
    if (kept.record.session(id)) return fail(ErrorKind::conflict, runs_here_already(id));
    const auto multi = from_log(d, address, [](const store::Store& rows) { return multihost::multi_in(rows); });
    if (multi.contains(id))
        return fail(ErrorKind::conflict,
                    std::string(id) + " is hosted by several devices: offer this device as a host of it");
    const auto others = elsewhere(d, address, kept.record);
    // The mine test matters: another person may run a session with the same id, and that one is
    // not for this person to take over.
    const auto other =
        std::ranges::find_if(others, [&](const ElsewhereSession& e) { return e.id == id && e.mine; });
    if (other == others.end())
        return fail(ErrorKind::not_found, "no frame " + std::string(id) + " of yours runs on another device of yours");
    if (other->path) {
        // Missing or unknown runtime text falls back to static. This is looser than runtime_says,
        // where an unknown word matches neither runtime.
        const space::Runtime runtime =
            space::runtime_named(other->runtime.value_or("")).value_or(space::Runtime::static_);
        return run_folder_here(d, address, id, *other->path, other->name, runtime);
    }

    const auto code = frame_folder(d, other->frame);
    if (!code)
        return fail(ErrorKind::not_found, "no frame called " + other->frame + " on this device yet — it arrives with home");
    const library::Manifest manifest = TRY(library::Manifest::load(*code));
    // No server half of a frame in someone else's space where this person
    // only views it, whoever asks: refused before anything is stored.
    TRY(backend_runs_here(kept.record, manifest));
    const std::string device = other->device;
    // Copies what the frame has open from the session row of the very device found above, since
    // several devices may have rows for the same id. No such row leaves it pointing at nothing.
    const auto open = from_log(d, address, [&](const store::Store& rows) {
        std::optional<std::string> out;
        for (const space::SessionRow& row : space::sessions_in(rows))
            if (row.id == id && row.device == device) return row.open;
        return out;
    });
    space::Session session;
    session.id = std::string(id);
    session.frame = other->frame;
    session.title = other->name;
    session.open = open;
    session.since = run_steps::wall_ms(d);

    // Here the session is stored first and started afterwards, the reverse of the folder way, so a
    // lost race has no run to withdraw.
    const KnownSeats known = TRY(known_seats(d, address));
    bool taken = false;
    auto stored = store_taken(d, address, session, known, taken);
    if (taken) return fail(ErrorKind::conflict, runs_here_already(id));
    const space::Space record = TRY(std::move(stored));
    if (const auto live = live_space(d, address)) {
        // Only a live space gets a run. Otherwise the session is just recorded and announced.
        const auto run = TRY(start_tool(d, live, id, *code, manifest, std::nullopt));
        run_steps::keep_run(live, run);
        TRY(run_steps::line_up(d, address));
    }
    tell_changed(d, "spaces", std::nullopt);
    return info(d, kept.folder, record);
}

// Goes on to remove the run and stop the frame even when the record no longer had the session, so
// a leftover run is cleared too.
Result<void> stop_here(Daemon& d, std::string_view address, std::string_view id) {
    // Saved only when a session went: a record without it stays as it is.
    const auto gone = [&](const space::Session& s) { return s.id == id; };
    TRY(edit_space(d, address, [&](space::Space& r) { return std::erase_if(r.sessions, gone) > 0; }));
    if (const auto live = live_space(d, address)) {
        // The run leaves the list before its frame is stopped, so the door does not go on listing
        // a session whose code has ended.
        live->runs.write([&](std::vector<std::shared_ptr<door::FrameRun>>& runs) {
            std::erase_if(runs, [&](const auto& run) { return run && run->id == id; });
        });
        if (auto arbiter = compute(d)) arbiter->stop_frame(live->instance_id(id));
        live->notice();
    }
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon
