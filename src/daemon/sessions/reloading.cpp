// Restarting one session on the person's ask.

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "frames/arbiter.hpp"
#include "frames/library.hpp"

namespace tarnwick::daemon {

Result<void> reload_session(Daemon& d, std::string_view address, std::string_view id) {
    std::string frame;
    // The name stays empty when the space or the session is not found, and the bundled sync below
    // is then skipped.
    if (const auto found = space_any(d, address))
        if (const space::Session* session = found->record.session(id)) frame = session->frame;
    // Comes before the reload, so that the restarted frame picks up the synced files.
    if (const auto shipped = library::shipped_root(); shipped && !frame.empty())
        TRY(library::sync_bundled(*shipped, d.dir(), frame));

    const std::string instance = door::instance_id(address, id);
    // A frame that is not running is not started here; its run entry is still rebuilt below.
    if (const auto arbiter = compute(d); arbiter && arbiter->is_running(instance))
        if (auto reloaded = arbiter->reload_frame(instance); !reloaded)
            return fail(ErrorKind::unavailable, instance + ": " + reloaded.error());

    const auto live = live_space(d, address);
    if (!live) return {};
    if (const auto found = space_any(d, address)) {
        const space::Session* session = found->record.session(id);
        // Sites are left out: their run entry is kept as it is.
        if (session && !session->site()) {
            const SessionSource source = TRY(session_source(d, found->folder, *session));
            live->runs.write([&](auto& runs) {
                for (auto& run : runs) {
                    if (!run || run->id != id) continue;
                    // Built anew from the folder and manifest as they are now. The old entry's
                    // arbiter is carried over, because the frame is still under it and a fresh run
                    // does not bring that link along.
                    auto fresh = run_of(id, source.folder, source.manifest);
                    fresh->arbiter = run->arbiter;
                    run = std::move(fresh);
                    return;
                }
            });
        }
    }
    changed(d, "spaces");
    return {};
}

}  // namespace tarnwick::daemon
