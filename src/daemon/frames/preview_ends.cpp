// Ending previews: one on request, those past their minutes, all at start,
// stop and restore, and the trial space discarded with its last preview.

#include <mutex>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/frames/previews.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/row_keys.hpp"
#include "model/space_folders.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// A frame fetched for a preview leaves the library; a refusal (it still
// runs somewhere, or it came with the program) or nothing found keeps it.
Result<void> take_away(Daemon& d, std::string_view frame) {
    TRY(remove_tool(d, frame));
    return {};
}

// `end_preview` with the preview lock held.
Result<void> end_held(Daemon& d, std::string_view session) {
    const auto kept = trial(d);
    const std::string missing = std::string(session) + " is not a preview of this device";
    if (!kept) return fail(ErrorKind::not_found, missing);
    auto running = previews(d);
    const auto found = running.find(std::string(session));
    if (found == running.end()) return fail(ErrorKind::not_found, missing);
    const space::Preview ended = found->second;

    const bool others = std::ranges::any_of(kept->record.sessions,
                                            [&](const space::Session& one) { return one.id != session; });
    if (others) {
        TRY(drop_session(d, kept->address, session));
        TRY(write_row_as(d, kept->address, std::string(space::k_preview_rows) + std::string(session), std::nullopt,
                         std::nullopt));
        auto copy = d.env().info(kept->folder / std::string(session), Follow::no_links);
        if (copy && copy->kind == FileKind::folder)
            TRY(drop_file(d, kept->address, session, "owner:" + d.user_did()));
    } else {
        TRY(discard_trial(d, kept->folder, kept->record, kept->address));
    }
    if (ended.fetched) TRY(take_away(d, ended.frame));
    tell_changed(d, "frames", std::nullopt);
    return {};
}

}  // namespace

Result<void> discard_trial(Daemon& d, const fs::path& folder, const space::Space& record, std::string_view address) {
    stop_frames(d, address, record);
    (void)unserve_live(d, address);
    for (const auto& session : record.sessions) forget_usage(d, address, session.id);
    const std::string under = folder.string();
    d.door_here().frame_stores.with([&](auto& stores) {
        std::erase_if(stores, [&](const auto& entry) { return entry.first.starts_with(under); });
    });
    // Moved out of `spaces/` at once, then deleted: a reader that found the
    // space just before (the room's lists read on any notice) opens its row
    // log as it goes, and in place that would make its log again inside the
    // folder being emptied, leaving a folder of no space.
    TRY(space::remove(d.dir(), folder, d.env()));
    // The next trial space is made at this same path while readers (a visit
    // still open, the room's lists) may hold the logs they opened here: it
    // opens logs of its own, and theirs go on with the files gone.
    let_logs_go_under(d, folder);
    std::lock_guard lock(d.vault_lock());
    for (const auto& [name, value] : d.vault().rows_but({}))
        if (trial_slot(name, address, record.index)) TRY(d.vault().delete_row(name));
    return {};
}

Result<void> end_preview(Daemon& d, std::string_view session) {
    std::lock_guard lock(d.preview_lock());
    return end_held(d, session);
}

void end_previews(Daemon& d) {
    std::lock_guard lock(d.preview_lock());
    const auto kept = trial(d);
    if (!kept) return;
    const auto running = previews(d);
    if (auto discarded = discard_trial(d, kept->folder, kept->record, kept->address); !discarded) {
        diag("daemon", "could not discard the trial space: " + discarded.error().message);
        return;
    }
    for (const auto& [session, one] : running) {
        if (!one.fetched) continue;
        if (auto taken = take_away(d, one.frame); !taken)
            diag("daemon", "could not take away " + one.frame + ": " + taken.error().message);
    }
}

void end_stale_previews(Daemon& d, std::uint64_t now) {
    std::vector<std::string> stale;
    for (const auto& [session, one] : previews(d))
        if (one.minutes != 0 && one.since + 60 * static_cast<std::uint64_t>(one.minutes) < now) stale.push_back(session);
    for (const auto& session : stale)
        if (auto ended = end_preview(d, session); !ended)
            diag("a look past its minutes", session + ": " + ended.error().message);
}

void keep_fetched(Daemon& d, std::string_view frame) {
    std::lock_guard lock(d.preview_lock());
    const auto kept = trial(d);
    if (!kept) return;
    for (auto [session, one] : previews(d)) {
        if (one.frame != frame || !one.fetched) continue;
        one.fetched = false;
        if (auto written = write_row_as(d, kept->address, std::string(space::k_preview_rows) + session,
                                        one.to_text(), std::nullopt);
            !written)
            diag("daemon", "could not keep " + one.frame + " past its preview: " + written.error().message);
    }
}

}  // namespace tarnwick::daemon
