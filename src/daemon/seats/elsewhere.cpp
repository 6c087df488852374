/*
 * Lists the sessions of a space that run on other devices. elsewhere reads session and door rows
 * from the log, elsewhere_in adds who and where this device is and the time, and elsewhere_at does
 * the sorting, filtering and naming on plain values alone.
 */
#include "daemon/seats/elsewhere.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/rows/rows.hpp"
#include "model/keeper.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::daemon {
namespace {

struct SessionsAndDoors {
    std::vector<space::SessionRow> sessions;
    std::map<std::string, space::DoorRow> doors;
};

// A since of 0 counts as not given, and the time of writing stands in for it.
std::uint64_t time_of(const space::SessionRow& row) { return row.since != 0 ? row.since : row.written; }

// "/srv/app" gives "app", a path without a slash is returned whole, and one that ends in a slash
// gives an empty name.
std::string last_part(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `at` comes from another device: a sum past the largest time saturates
// rather than wrapping round to a door that seems long gone.
bool heard_lately(std::uint64_t at, std::uint64_t now) {
    const std::uint64_t until =
        at > std::numeric_limits<std::uint64_t>::max() - k_on_within_seconds ? std::numeric_limits<std::uint64_t>::max()
                                                                             : at + k_on_within_seconds;
    // The limit itself still counts: a door heard at 10000 is on up to 14200 and off at 14201. A
    // time ahead of this device's clock counts as on.
    return until >= now;
}

}  // namespace

ordered_json ElsewhereSession::to_json() const {
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out["frame"] = frame;
    out["name"] = name;
    out["device"] = device;
    out["by"] = by;
    out["mine"] = mine;
    if (device_name) out["device_name"] = *device_name;
    if (path) out["path"] = *path;
    if (runtime) out["runtime"] = *runtime;
    if (on) out["on"] = *on;
    return out;
}

std::vector<ElsewhereSession> elsewhere_at(std::vector<space::SessionRow> sessions,
                                           const std::map<std::string, space::DoorRow>& doors,
                                           const space::Space& record, std::string_view person,
                                           std::string_view device, std::uint64_t now,
                                           const std::function<std::optional<std::string>(std::string_view)>& named) {
    // Newest first matters beyond display: the loop keeps the first row of an id, so of two rows
    // for one id with times 50 and 90, the one at 90 stays. Rows with equal times keep the order
    // they came in.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const space::SessionRow& a, const space::SessionRow& b) { return time_of(a) > time_of(b); });
    std::set<std::string> here;
    for (const auto& session : record.sessions) here.insert(session.id);
    std::set<std::string> seen;
    std::vector<ElsewhereSession> out;
    for (auto& row : sessions) {
        const bool mine = row.by == person;
        // Left out are rows of this device, other people's rows that carry a path, sessions the
        // record already lists, and ids already taken. An id is marked as seen only after these
        // tests, so a row that is left out does not hide an older one with the same id.
        if (row.device == device || (row.path && !mine) || here.contains(row.id) || seen.contains(row.id)) continue;
        seen.insert(row.id);
        ElsewhereSession entry;
        entry.id = row.id;
        entry.frame = row.frame;
        entry.device = row.device;
        entry.by = row.by;
        entry.mine = mine;
        if (mine) entry.device_name = named(row.device);
        // An empty name falls back to the end of the path: no name and "/srv/app" shows "app".
        // With no path either, the name stays empty.
        entry.name = !row.name.empty() || !row.path ? row.name : last_part(*row.path);
        entry.path = row.path;
        if (row.path) entry.runtime = row.runtime;
        // Doors are keyed by person and device together. Without a door row, on stays absent,
        // which keeps "not known" apart from "not heard from lately".
        if (auto door = doors.find(row.by + "#" + row.device); door != doors.end())
            entry.on = heard_lately(door->second.at, now);
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<ElsewhereSession> elsewhere_in(Daemon& d, std::vector<space::SessionRow> sessions,
                                           const std::map<std::string, space::DoorRow>& doors,
                                           const space::Space& record) {
    // The lambda below refers to this local; that holds because elsewhere_at calls it only while
    // it runs and does not keep it.
    const keeper::Keeper keeper = d.keeper();
    return elsewhere_at(std::move(sessions), doors, record, d.user_did(), device_key(d).address(),
                        d.env().now_ms() / 1000, [&](std::string_view key) { return keeper.device_named(key); });
}

std::vector<ElsewhereSession> elsewhere(Daemon& d, std::string_view address, const space::Space& record) {
    // Sessions and doors are copied out in one visit to the log, so the list is then built without
    // the store.
    auto rows = from_log(d, address, [](const store::Store& store) {
        return SessionsAndDoors{space::sessions_in(store), space::doors_in(store)};
    });
    return elsewhere_in(d, std::move(rows.sessions), rows.doors, record);
}

}  // namespace tarnwick::daemon
