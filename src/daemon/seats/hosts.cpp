/*
 * Brings the multi-host sessions run on this device in line with the space's rows. settle_hosts
 * supplies the real callbacks to settle_hosts_with, which compares the hosts listed for this
 * device with the sessions in the space's record, stops the ones no longer hosted here, then
 * starts new ones through start_hosting. A failure on one session is printed and the rest still go
 * on. Reconciling and the change notice follow only when a stop or start succeeded.
 */
#include "daemon/seats/hosts.hpp"

#include <iostream>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "frames/fingerprint.hpp"
#include "rows/multihost.hpp"

namespace tarnwick::daemon {
namespace {

struct HostRows {
    std::set<std::string, std::less<>> multi;
    std::vector<multihost::Host> hosts;
};

std::uint64_t now_ms(Daemon& d) { return d.env().now_ms(); }

// TRY leaves at the first failure and the record edit comes last, so a session that could not be
// started is not recorded and the next settling tries it again.
Result<void> start_hosting(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                           const multihost::Host& host, const Hosting& hosting) {
    space::Session session;
    session.id = host.session;
    session.path = host.offer.path;
    session.runtime = space::Runtime::frame;
    session.since = now_ms(d);
    const Hosting::Source source = TRY(hosting.source(folder, session));
    const std::string fp = TRY(hosting.fingerprint(source.folder));
    // The offer holds for the folder contents it was made for; a different fingerprint ends here,
    // before anything is started or recorded.
    if (fp != host.offer.fp) return fail(ErrorKind::conflict, std::string(k_folder_changed));
    // Set before the start and the record edit, since both take this same session value.
    if (source.tandem) session.approved = fp;
    // A space that is not live still gets the session in its record, just no run.
    if (live_space(d, address)) TRY(hosting.start(session));
    const KnownSeats known = TRY(known_seats(d, address));
    TRY(edit_space(d, address, [&](space::Space& record) {
        record.sessions.push_back(session);
        (void)seat_known(d, record, known);
        // Saved even if no seat moved, because the session itself was added.
        return true;
    }));
    return {};
}

}  // namespace

// The address is copied into strings because the callbacks outlive the view; the daemon is held by
// reference and must outlive them.
Hosting real_hosting(Daemon& d, std::string_view address) {
    Hosting out;
    const std::string here(address);
    out.stop_here = [&d, here](const std::string& id) -> Result<void> { return stop_here(d, here, id); };
    out.source = [&d](const std::filesystem::path& folder, const space::Session& session) -> Result<Hosting::Source> {
        const SessionSource source = TRY(session_source(d, folder, session));
        return Hosting::Source{source.folder, source.manifest.frame_type == library::FrameType::tandem};
    };
    out.fingerprint = [](const std::filesystem::path& folder) -> Result<std::string> {
        return updates::fingerprint(folder);
    };
    const std::string space(address);
    out.start = [&d, space](const space::Session& session) -> Result<void> {
        const auto live = live_space(d, space);
        if (!live) return {};
        auto run = TRY(start_session(d, live, live->folder, session));
        if (run) live->runs.write([&](std::vector<std::shared_ptr<door::FrameRun>>& runs) { runs.push_back(run); });
        return {};
    };
    out.reconcile = [&d, space] { return reconcile_sessions(d, space); };
    return out;
}

Result<void> settle_hosts(Daemon& d, std::string_view address) {
    return settle_hosts_with(d, address, real_hosting(d, address));
}

Result<void> settle_hosts_with(Daemon& d, std::string_view address, const Hosting& hosting) {
    // The seats from the reading every reconciliation shares.
    const auto seats = seats_and_sessions(d, address);
    const auto read = read_once(d, address, [&seats](const store::Store& store) {
        return HostRows{multihost::multi_of(seats->seats), multihost::hosts_in(store)};
    });
    const HostRows& rows = *read;
    // Only sessions shared among devices are hosted: with none, nothing is
    // started or stopped, and the record need not be read.
    if (rows.multi.empty()) return {};
    auto kept = space(d, address);
    if (!kept) kept = replica_dir(d, address);
    if (!kept) return {};
    const space::Space& record = kept->record;
    const std::string me = device_name(d);
    // A host row that is not listed does not count, so its session is stopped here like one with
    // no row.
    auto mine = [&](const std::string& id) -> const multihost::Host* {
        for (const auto& host : rows.hosts)
            if (host.session == id && host.device == me && host.listed) return &host;
        return nullptr;
    };

    bool changed = false;
    std::set<std::string> running;
    // Say the rows share a, b and c, this device hosts a and c, and the record holds a, b and x.
    // Then a stays, b is stopped, x is left alone as it is not shared, and the next loop starts c.
    for (const auto& session : record.sessions) {
        running.insert(session.id);
        if (!rows.multi.contains(session.id) || mine(session.id)) continue;
        if (auto stopped = hosting.stop_here(session.id); stopped) changed = true;
        else std::cerr << address << ": hosting " << session.id << " no longer: " << stopped.error().message << "\n";
    }
    for (const auto& id : rows.multi) {
        if (running.contains(id)) continue;
        const auto* host = mine(id);
        if (!host) continue;
        if (auto started = start_hosting(d, address, kept->folder, *host, hosting); started) changed = true;
        else
            std::cerr << address << ": hosting " << id << ": " << started.error().message << "\n";
    }
    if (!changed) return {};
    if (auto reconciled = hosting.reconcile(); !reconciled)
        std::cerr << address << ": session rows: " << reconciled.error().message << "\n";
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon
