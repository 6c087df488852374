// Pointing a session at a file or folder of its space, and dropping a
// session with what belongs to it: its offer, its run here, its place, pin
// and seat rows, and its publish row.

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/views.hpp"
#include "door/live_space.hpp"
#include "frames/arbiter.hpp"
#include "frames/manifest.hpp"
#include "model/doors_seats.hpp"
#include "model/space_paths.hpp"
#include "rows/multihost.hpp"
#include "rows/row_readers.hpp"
#include "store/store.hpp"

namespace tarnwick::daemon {
namespace {

// A frame whose folder is not found or whose manifest does not load counts as opening nothing, so
// set_session_open refuses it as invalid instead of storing a path for it.
bool opens_nothing(Daemon& d, const space::Session& session) {
    const auto code = frame_folder(d, session.frame);
    if (!code) return true;
    const auto manifest = library::Manifest::load(*code);
    return !manifest || (manifest->opens.empty() && manifest->opens_folders.empty());
}

// Writes a row's deletion only when the key holds a value now; a log that
// cannot be read holds none.
Result<void> remove_row(Daemon& d, std::string_view address, const std::string& key) {
    const bool stands = from_log(d, address, [&](const store::Store& rows) { return rows.get(key).has_value(); });
    if (!stands) return {};
    return write_row_as(d, address, key, std::nullopt, std::nullopt);
}

// What drop_session needs to decide on the person's seat row, gathered in one read of the log so
// that the answers belong to the same state.
struct SeatRowAfter {
    std::string key;
    bool named = false;  // a session row of the person still names the session
    bool held = false;   // the person's seat row holds a value
};

SeatRowAfter seat_row_after(Daemon& d, std::string_view address, std::string_view id) {
    const std::string me = d.user_did();
    return from_log(d, address, [&](const store::Store& rows) {
        const space::SeatChoice choice = space::my_seat(space::seats_in(rows), id, me);
        SeatRowAfter out{choice.key, false, rows.get(choice.key).has_value()};
        // Only this person's rows count. A row of theirs for the same id, such as one from another
        // device, keeps the seat row in use, while another person's row for that id does not.
        for (const space::SessionRow& row : space::sessions_in(rows))
            if (row.by == me && row.id == id) out.named = true;
        return out;
    });
}

}  // namespace

// Without a path the session's open value is cleared. With one, the path is checked first and
// stored in wire form.
Result<void> set_session_open(Daemon& d, std::string_view address, std::string_view id,
                              const std::optional<std::string>& path) {
    const KeptSpace found = TRY(space_any(d, address));
    const space::Session* session = found.record.session(id);
    // Only library frames can be pointed at something: a session with its own folder, or one with
    // for_ set, is reported as not found.
    if (!session || session->path || session->for_)
        return fail(ErrorKind::not_found, "no frame " + std::string(id) + " in this space");
    if (opens_nothing(d, *session)) return fail(ErrorKind::invalid, std::string(id) + " opens nothing");
    std::optional<std::string> open;
    if (path) {
        const auto visible = space::visible_path(*path);
        if (!visible) return fail(ErrorKind::invalid, *path + " is not a file or folder of the space");
        open = space::wire_path(*visible);
        // A name that is still free means nothing stands at that path, so there is nothing to
        // open.
        if (name_free(d, address, found.folder, *open))
            return fail(ErrorKind::not_found, "nothing called " + *path + " in this space");
    }
    // The session is looked up again by id inside the edit, because the record may have changed
    // since the checks above read their copy.
    TRY(edit_space(d, address, [&](space::Space& record) {
        for (space::Session& kept : record.sessions)
            if (kept.id == id) {
                kept.open = open;
                return true;
            }
        return false;  // dropped meanwhile: nothing to point
    }));
    TRY(line_up_sessions(d, address));
    changed(d, "spaces");
    return {};
}

// The order matters: the offer row goes first, then the record entry, the run and the session
// rows, and only then is the log read to decide on the seat row.
Result<json> drop_session(Daemon& d, std::string_view address, std::string_view id) {
    const KeptSpace found = TRY(space_any(d, address));
    const space::Session* session = found.record.session(id);
    if (!session) return fail(ErrorKind::not_found, std::string(id) + " is not in this space");
    if (conjure_stays(found.record, id))
        return fail(ErrorKind::forbidden, "the conjure frame that came with Tarnwick stays in your home");
    // Noted from the copy read before the edit, since the saved record no longer has the session
    // to ask.
    const bool library_frame = !session->path;
    const std::string sid(id);
    // Done before the record is edited, so a failure here leaves the session and its run as they
    // were.
    TRY(remove_row(d, address, multihost::offer_key(sid, device_name(d))));

    const space::Space saved = TRY(edit_space(d, address, [&](space::Space& record) {
        // If another call dropped the session meanwhile, nothing is saved, yet the cleanup below
        // still runs.
        if (!record.session(sid)) return false;
        record.drop_session(sid);
        return true;
    }));
    // Without a live space there is no run to remove, and the row cleanup further down goes ahead
    // all the same.
    if (const auto live = live_space(d, address)) {
        live->runs.write([&](auto& runs) { std::erase_if(runs, [&](const auto& run) { return run && run->id == sid; }); });
        if (const auto arbiter = compute(d)) arbiter->stop_frame(live->instance_id(sid));
        live->notice();
        TRY(line_up_sessions(d, address));
    }
    forget_usage(d, address, sid);

    // Read after the lining up, so that it sees the session rows as they stand once the session
    // has left the record.
    const SeatRowAfter seat = seat_row_after(d, address, sid);
    TRY(remove_row(d, address, "settings/place/frame/" + sid));
    TRY(remove_row(d, address, "settings/pin/" + sid));
    // The seat row goes only for a library frame that no session row of the person names any more.
    // For example, if their laptop still has a row for the same id, named is true and the seat row
    // stays.
    if (library_frame && !seat.named && seat.held) TRY(remove_row(d, address, seat.key));
    TRY(put_published(d, address, "publish/frames/" + sid, std::nullopt, false));
    changed(d, "spaces");
    return info(d, found.folder, saved);
}

}  // namespace tarnwick::daemon
