// The owner's list of the spaces joined here.

#include <set>

#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/views.hpp"
#include "door/live_space.hpp"
#include "model/space_folders.hpp"
#include "rows/row_readers.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon {
namespace {

// The ids of the frame sessions the live copy runs now.
std::set<std::string> running_ids(Daemon& d, std::string_view address) {
    std::set<std::string> out;
    const auto live = live_space(d, address);
    if (!live) return out;
    // The ids are copied out, since the reference to the runs is only lent to this callback.
    live->runs.read([&out](const std::vector<std::shared_ptr<door::FrameRun>>& runs) {
        for (const auto& run : runs) out.insert(run->id);
    });
    return out;
}

// A key of the view, or `fallback` where the view leaves it out when empty.
json view_key(const ordered_json& view, const char* key, json fallback) {
    const auto found = view.find(key);
    return found == view.end() ? fallback : json(*found);
}

// Joins three sources into one object: the kept record, the `view` that `info` made of the same
// copy, and the session rows read from the log.
json joined_one(Daemon& d, const std::string& address, const KeptSpace& copy, const ordered_json& view) {
    const std::set<std::string> running = running_ids(d, address);
    // `here` keeps those sessions of the view whose id is running now; with no live copy the set
    // is empty, and so is `here`. The type checks come first because `get<std::string>` throws on
    // a value that is not text.
    json here = json::array();
    for (const auto& session : view_key(view, "sessions", json::array()))
        if (session.is_object() && session.contains("id") && session["id"].is_string() &&
            running.contains(session["id"].get<std::string>()))
            here.push_back(session);
    json rows = json::array();
    for (const auto& row : from_log(d, address, space::sessions_in)) rows.push_back(json(row.to_json()));

    // A copy without a replica counts as a viewer. Only a role above viewer has the walk for
    // pending changes done; a viewer's status is made with that step skipped.
    const roles::Role role = copy.record.replica ? copy.record.replica->role : roles::Role::viewer;
    const auto walk = role > roles::Role::viewer ? store::sync::Pending::walked : store::sync::Pending::skipped;
    const store::sync::Status status = store::sync::status(copy.folder, links_of(d, address), walk, d.env());

    json out = json::object();
    out["address"] = address;
    out["color"] = copy.record.color;
    out["description"] = copy.record.description;
    out["elsewhere"] = view_key(view, "elsewhere", json::array());
    out["entries"] = view_key(view, "entries", json::array());
    out["here"] = std::move(here);
    out["home"] = copy.record.home;
    out["image"] = copy.record.image;
    out["link"] = view_key(view, "link_fragment", "");
    out["members"] = view_key(view, "members", json::array());
    out["name"] = copy.record.name;
    out["online"] = view_key(view, "online", false);
    out["open"] = view_key(view, "open", false);
    out["role"] = roles::to_string(role);
    out["sessions"] = std::move(rows);
    out["status"] = json(status.to_json());
    return out;
}

}  // namespace

Result<json> joined_info(Daemon& d) {
    const auto joined = TRY(joined_map(d));
    const space::KeptListing kept;
    json out = json::array();
    // An address whose copy or view cannot be had is left out and the rest still listed, so three
    // joined addresses with one copy missing give two entries. Only a failure of `joined_map`
    // fails the call.
    for (const auto& [address, cap] : joined) {
        const auto copy = replica_dir(d, address);
        if (!copy) continue;
        const auto view = info(d, copy->folder, copy->record);
        if (!view) continue;
        out.push_back(joined_one(d, address, *copy, *view));
    }
    return out;
}

}  // namespace tarnwick::daemon
