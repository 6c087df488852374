/*
 * Finds a kept space and either changes its record or checks that the person may write into it. An
 * edit runs as load, change, save, then refresh of the live copy and its gate, all under one hold
 * of the record lock, so two edits cannot overwrite each other's result.
 */
#include "daemon/spaces/record_edits.hpp"

#include <mutex>

#include "daemon/daemon.hpp"
#include "door/live_space.hpp"

namespace tarnwick::daemon {

Result<space::Space> edit_space(Daemon& d, std::string_view address, const SpaceEdit& edit, FileInfo* written) {
    std::lock_guard lock(d.record_lock());
    KeptSpace kept = TRY(space_any(d, address));
    if (!edit(kept.record)) return std::move(kept.record);
    FileInfo saved;
    TRY(kept.record.save(kept.folder, d.env(), &saved));
    record_written(d, kept.folder, saved, kept.record);
    if (written) *written = saved;
    // A space that is kept but not live has no copy in memory to refresh; the saved file is
    // enough.
    if (auto live = live_space(d, address)) {
        live->space.write([&kept](space::Space& held) { held = kept.record; });
        gate_on(*live, kept.record);
    }
    return std::move(kept.record);
}

Result<KeptSpace> space_written(Daemon& d, std::string_view address) {
    KeptSpace kept = TRY(space_any(d, address));
    if (!kept.record.replica || kept.record.replica->role > roles::Role::viewer) return kept;
    return fail(ErrorKind::forbidden, "you only read " + kept.record.name + ", nothing of yours goes there");
}

}  // namespace tarnwick::daemon
