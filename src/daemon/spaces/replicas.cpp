// Serving the copies kept for others, and the mirrors of a live space.

#include "daemon/spaces/replicas.hpp"

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/published/things.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "rows/row_readers.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {

// One pass over the rows, dropping whatever fails a test and keeping the rest in row order. It
// touches neither disk nor live space; the folder check and the start are left to mirror_held.
std::vector<space::Session> mirror_candidates(const std::vector<space::SessionRow>& rows,
                                              const std::map<std::string, space::SeatRow>& seats,
                                              const space::Space& record, std::string_view device) {
    std::vector<space::Session> out;
    for (const auto& row : rows) {
        // A seat named by the session id alone, shared by several devices.
        if (auto seat = seats.find(row.id); seat != seats.end() && seat->second.multi) continue;
        // The path test here is what lets mirror_held dereference the path of each candidate
        // without looking again.
        if (row.runtime != "frame" || row.device == device || row.seat.empty() || !row.path) continue;
        if (record.session(row.id)) continue;
        // The first row of an id wins: two rows for session "a" with paths "x" and "y" give one
        // mirror, of "x".
        if (std::any_of(out.begin(), out.end(), [&row](const space::Session& s) { return s.id == row.id; })) continue;
        space::Session mirrored;
        mirrored.id = row.id;
        mirrored.path = row.path;
        out.push_back(std::move(mirrored));
    }
    return out;
}

std::optional<std::filesystem::path> mirror_folder(const std::filesystem::path& folder, std::string_view path,
                                                   Env& env) {
    const auto relative = space::safe_path(path);
    if (!relative || relative->empty()) return std::nullopt;
    std::filesystem::path at = folder;
    // Each step is checked, not just the last: for "a/b" first "a", then "a/b". Checking the end
    // alone would let a link at "a" lead out of the space folder.
    for (const auto& name : *relative) {
        at /= name;
        auto info = env.info(at, Follow::no_links);
        if (!info || info->kind != FileKind::folder) return std::nullopt;
    }
    return at;
}

void mirror_held(Daemon& d, std::string_view address) {
    const auto kept = space_any(d, address);
    if (kept) mirror_held(d, address, kept->folder, kept->record);
}

// Builds the whole list anew, taking over runs that are already up and starting the others, then
// swaps it in if it differs. A mirror whose row is gone needs no step of its own: it is not
// carried into the new list.
void mirror_held(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                 const space::Space& record) {
    const auto live = live_space(d, address);
    if (!live) return;
    const auto kept_read = seats_and_sessions(d, address);
    const SeatsAndSessions& read = *kept_read;
    using Mirrors = std::vector<std::pair<std::string, std::shared_ptr<door::FrameRun>>>;
    Mirrors fresh;
    for (auto session : mirror_candidates(read.sessions, read.seats, record, device_did(d))) {
        const auto at = mirror_folder(folder, *session.path, d.env());
        if (!at) continue;
        // The frame is looked for where the check found it, not where the
        // row's text might lead another reader.
        session.path = at->lexically_relative(folder).generic_string();
        auto source = session_source(d, folder, session);
        if (!source || source->multihost || !source->static_frame) continue;
        // Taking over the same run keeps its pointer, and the comparison below relies on that to
        // see an unchanged mirror as unchanged.
        if (auto running = live->mirror(session.id)) {
            fresh.emplace_back(session.id, std::move(running));
            continue;
        }
        auto run = start_session(d, live, folder, session);
        // A start that fails just leaves the session out; the next call finds no mirror for it and
        // tries again.
        if (run && *run) fresh.emplace_back(session.id, std::move(*run));
    }
    // Compares ids and run pointers in order, so an unchanged list causes no write and no message
    // to the pages.
    const bool same = live->mirrors.read([&fresh](const Mirrors& held) { return held == fresh; });
    if (same) return;
    live->mirrors.set(std::move(fresh));
    tell_pages(d, address, "sessions");
}

void serve_replica(Daemon& d, std::string_view address) {
    if (auto up = endpoint(d); !up)
        diag("replica " + std::string(address), "no door to serve with: " + up.error().message);
}

// The folder, the joined list and the key are all fetched before raise, so a failure in any of
// them leaves nothing live behind.
Result<void> open_replica(Daemon& d, std::string_view address) {
    if (live_space(d, address) || paused_copy(d, address)) return {};
    const KeptSpace kept = TRY(replica_dir(d, address));
    const auto keys = TRY(joined(d));
    const auto key = keys.find(std::string(address));
    if (key == keys.end()) return fail(ErrorKind::not_found, "no capability for " + std::string(address));
    // A record without a replica part is raised for members.
    const space::Tier tier = kept.record.replica ? kept.record.replica->tier : space::Tier::members;
    TRY(raise(d, address, kept.folder, kept.record, key->second, tier, Mine::no));
    // raise hands back no live space, so it is looked up again; if none is found, its sessions are
    // skipped and the rest goes on.
    if (auto live = live_space(d, address)) start_rest_of(d, live, kept.folder, kept.record);
    serve_replica(d, address);
    apply_published(d, address, Force::no);
    changed(d, "joined");
    return {};
}

}  // namespace tarnwick::daemon
