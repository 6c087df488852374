#include "daemon/sessions/actions.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/views.hpp"
#include "daemon/ways/ways.hpp"
#include "frames/fingerprint.hpp"
#include "frames/manifest.hpp"
#include "frames/remix.hpp"
#include "model/keeper.hpp"
#include "model/row_keys.hpp"
#include "rows/multihost.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

std::string unlisted_session(std::string_view id) { return std::string(id) + " is not in this space"; }

// The own space, else the copy kept here; the copy lookup's refusal.
Result<KeptSpace> pinnable_space(Daemon& d, std::string_view address) {
    if (auto own = space(d, address)) return own;
    return replica_dir(d, address);
}

struct OfferedHosts {
    std::set<std::string, std::less<>> multi;
    std::vector<multihost::Host> hosts;
};
// A store that cannot be opened gives neither.
OfferedHosts offered_hosts(Daemon& d, std::string_view address) {
    return from_log(d, address, [](const store::Store& rows) {
        return OfferedHosts{multihost::multi_in(rows), multihost::hosts_in(rows)};
    });
}

// A session of the offered folder, as the hosts run it.
space::Session hosted_session(std::string_view id, const std::string& path) {
    space::Session session;
    session.id = std::string(id);
    session.path = path;
    session.runtime = space::Runtime::frame;
    return session;
}

Result<void> write_for_person(Daemon& d, std::string_view address, const std::string& key,
                             std::optional<std::string_view> value) {
    return write_row_as(d, address, key, value, std::nullopt);
}

}  // namespace

Result<ordered_json> keep_in_space(Daemon& d, std::string_view address, std::string_view frame, bool consent) {
    const auto folder = frame_folder(d, frame);
    if (!folder) return fail(ErrorKind::not_found, "no frame called " + std::string(frame) + " on this device");
    const library::Manifest manifest = TRY(library::Manifest::load(*folder));
    TRY(manifest.check_held(false));
    const auto files = TRY(remix::read_tree(*folder));
    const std::string held = TRY(hold_files(d, address, frame, files, Replace::yes));
    return run_held(d, address, held, consent);
}

Result<ordered_json> set_session_title(Daemon& d, std::string_view address, std::string_view id,
                                       std::string_view title) {
    const KeptSpace kept = TRY(space(d, address));
    if (!kept.record.session(id)) return fail(ErrorKind::not_found, unlisted_session(id));
    const std::string cut(utf8_prefix(trim_unicode_space(title), k_session_title_chars));
    // The session may have gone since the look above: then nothing changes.
    const space::Space edited = TRY(edit_space(d, address, [&](space::Space& record) {
        for (auto& session : record.sessions)
            if (session.id == id) {
                if (session.title == cut) return false;
                session.title = cut;
                return true;
            }
        return false;
    }));
    tell_changed(d, "spaces", std::nullopt);
    return info(d, kept.folder, edited);
}

Result<void> pin_session(Daemon& d, std::string_view address, std::string_view id, bool pin) {
    const KeptSpace kept = TRY(pinnable_space(d, address));
    if (!kept.record.session(id)) return fail(ErrorKind::not_found, unlisted_session(id));
    const std::string key = std::string(space::k_pin_rows) + std::string(id);
    TRY(write_for_person(d, address, key, pin ? std::optional<std::string_view>("1") : std::nullopt));
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

Result<RanOn> run_on(Daemon& d, std::string_view address, std::string_view id, std::string_view device) {
    const auto name = d.keeper().device_named(device);
    if (!name) return fail(ErrorKind::invalid, std::string(device) + " is not a device of yours");
    const KeptSpace kept = TRY(space_any(d, address));
    const RanOn ran{std::string(device), std::string(id)};
    const std::string here = device_key(d).address();
    if (device == here) {
        TRY(run_here(d, address, id));
        return ran;
    }

    std::optional<std::string> runs_now;
    if (const space::Session* session = kept.record.session(id); session && !session->for_) runs_now = here;
    if (!runs_now) {
        const auto others = elsewhere(d, address, kept.record);
        const auto other = std::ranges::find(others, id, &ElsewhereSession::id);
        if (other != others.end()) runs_now = other->device;
    }
    if (!runs_now) return fail(ErrorKind::not_found, "no frame " + std::string(id) + " of yours runs in this space");
    if (*runs_now == device) return fail(ErrorKind::conflict, *name + " runs it already");

    const std::string full = space::device_name(d.user_did(), device);
    std::vector<std::string> ways = ways_to(d, address, address, full);
    if (const auto home = home_address(d); home && *home != address)
        for (auto& way : ways_to(d, *home, address, full))
            if (std::ranges::find(ways, way) == ways.end()) ways.push_back(std::move(way));
    const hail::CapabilityKey key = TRY(space_cap(d, address));
    auto asked = ask_at_doors(d, ways, std::string(address), key, "SESSION.RUN " + std::string(id), "", true);
    if (!asked) {
        // Only a door nobody reached is the 503 of the route; a door that
        // answered with a refusal says why in its own words.
        if (asked.error().kind == ErrorKind::unavailable)
            return fail(ErrorKind::unavailable, *name + " can't be reached right now");
        return fail(ErrorKind::invalid, asked.error().message);
    }
    (void)touched(d, address, Exchange::yes, Push::no);
    return ran;
}

Result<void> offer_host(Daemon& d, std::string_view address, std::string_view id) {
    const KeptSpace kept = TRY(pinnable_space(d, address));
    if (kept.record.replica && kept.record.replica->role == roles::Role::viewer)
        return fail(ErrorKind::forbidden, "an Editor or above offers a device to host a frame");
    const OfferedHosts rows = offered_hosts(d, address);
    const auto offered = std::ranges::find(rows.hosts, id, &multihost::Host::session);
    if (!rows.multi.contains(id) || offered == rows.hosts.end())
        return fail(ErrorKind::invalid, std::string(id) + " is not a frame several devices host in this space");
    const std::string path = offered->offer.path;
    auto source = session_source(d, kept.folder, hosted_session(id, path));
    if (!source)
        return fail(ErrorKind::not_found,
                    path + " is not on this device yet, it arrives with the space's files: " + source.error().message);
    if (!source->manifest.multihost)
        return fail(ErrorKind::invalid, path + " no longer says several devices may host it");
    TRY(backend_runs_here(kept.record, source->manifest));
    TRY(consent_to(source->folder, source->manifest, true));
    const multihost::OfferRow row{path, updates::fingerprint(source->folder)};
    TRY(write_for_person(d, address, multihost::offer_key(id, device_name(d)), row.to_text()));
    (void)settle_hosts(d, address);
    return {};
}

Result<void> withdraw_host(Daemon& d, std::string_view address, std::string_view id) {
    TRY(write_for_person(d, address, multihost::offer_key(id, device_name(d)), std::nullopt));
    (void)settle_hosts(d, address);
    return {};
}

Result<void> list_host(Daemon& d, std::string_view address, std::string_view id, std::string_view device,
                       bool list) {
    if (!is_owner(d, address)) return fail(ErrorKind::forbidden, "only an Owner lists a device as a host");
    const KeptSpace kept = TRY(space_any(d, address));
    const std::string key = multihost::host_key(id, device);
    if (!list) {
        TRY(write_for_person(d, address, key, std::nullopt));
        (void)settle_hosts(d, address);
        return {};
    }
    const OfferedHosts rows = offered_hosts(d, address);
    const auto offered = std::ranges::find_if(
        rows.hosts, [&](const multihost::Host& host) { return host.session == id && host.device == device; });
    if (offered == rows.hosts.end()) return fail(ErrorKind::invalid, "that device has not been offered for " + std::string(id));
    const SessionSource source = TRY(session_source(d, kept.folder, hosted_session(id, offered->offer.path)));
    if (updates::fingerprint(source.folder) != offered->offer.fp)
        return fail(ErrorKind::conflict, "that device offered other bytes than this device holds: it offers again once "
                                         "the folder is the same on both");
    ordered_json by = ordered_json::object();
    by["by"] = d.user_did();
    TRY(write_for_person(d, address, key, to_compact(by)));
    (void)settle_hosts(d, address);
    return {};
}

}  // namespace tarnwick::daemon
