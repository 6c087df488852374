// The owner's list of the spaces joined here.

#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/listing.hpp"
#include "model/space_folders.hpp"
#include "rows/published.hpp"
#include "rows/roster.hpp"
#include "rows/row_readers.hpp"
#include "store/walk.hpp"
#include "substrate/capability.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// What the list reads of a copy's rows; all empty when its store does not
// open.
struct CopyRows {
    space::Links links;
    std::vector<space::SessionRow> sessions;
    std::map<std::string, space::DoorRow> doors;
    roles::MemberList roster;
    std::set<std::string> pins;
    space::Published published;
};

// The caller holds the store for the whole of this call, so the six parts come from one state of
// the rows and can be used together.
CopyRows read_rows(const store::Store& log, std::string_view address) {
    return CopyRows{space::links_in(log),   space::sessions_in(log),     space::doors_in(log),
                    roles::roster_of(log, address), space::pins_in(log), space::Published::of(log)};
}

// The live copy's store under its lock, else the store opened from the
// folder (the folder, not the address: two folders may hold one address).
CopyRows rows_of(Daemon& d, const std::shared_ptr<door::LiveSpace>& live, const fs::path& folder,
                 std::string_view address) {
    // Starts empty and is returned so when the folder's store does not open; the space is then
    // still listed, without what its rows would add.
    CopyRows out;
    if (live) {
        with_row_log(d, address, [&](const store::Store& log) { out = read_rows(log, address); });
        // For a live copy the roster is the one held under `live->access`, in place of the one
        // just read from the rows.
        out.roster = live->access->roster.get();
        return out;
    }
    auto store = store_on_disk_at(d, folder);
    if (!store) return out;
    // Held until the return value is built, since `read_rows` reads through it.
    const auto held = (*store)->lock();
    return read_rows(*held, address);
}

// `record.replica` must be set, as it is read here without a check; `joined_info` passes over
// records that have none.
json joined_one(Daemon& d, const fs::path& folder, const space::Space& record, const hail::CapabilityKey& cap) {
    const std::string& address = record.replica->address;
    const auto live = live_space(d, address);
    CopyRows rows = rows_of(d, live, folder, address);

    // The entries start as what the folder holds. The links and published marks from the rows are
    // laid over them, which has to happen before they are turned into JSON.
    std::vector<space::Entry> entries = space::list_level(folder, d.env());
    space::with_links(entries, rows.links, "");
    space::mark_published(entries, "", rows.published);
    json listed = json::array();
    for (const auto& entry : entries) listed.push_back(json(entry.to_json()));

    json here = json::array();
    for (const auto& session : record.sessions)
        here.push_back(json(session_info(d, address, folder, record, session, live, rows.pins, rows.published)));
    json session_rows = json::array();
    for (const auto& row : rows.sessions) session_rows.push_back(json(row.to_json()));
    json members = json::array();
    for (const auto& member : rows.roster.members) members.push_back(json(member.to_json()));
    json away = json::array();
    for (const auto& session : elsewhere_in(d, rows.sessions, rows.doors, record)) away.push_back(json(session.to_json()));

    auto link = link_fragment(d, address);
    const roles::Role role = record.replica->role;
    // A viewer's status skips the walk for pending changes; a role above viewer has it done.
    const auto walk = role > roles::Role::viewer ? store::sync::Pending::walked : store::sync::Pending::skipped;
    const store::sync::Status status = store::sync::status(folder, rows.links, walk, d.env());

    json out = json::object();
    out["address"] = address;
    out["color"] = record.color;
    out["description"] = record.description;
    // A folder name that is not UTF-8 is shown with its bad bytes replaced.
    out["dir"] = utf8_replace_bad_runs(folder.string());
    out["elsewhere"] = std::move(away);
    out["entries"] = std::move(listed);
    out["here"] = std::move(here);
    out["home"] = record.home;
    out["image"] = record.image;
    // When `link_fragment` gives none, the link is built from the key in the joined list: address
    // `ab12` and fragment `k9` give `#ab12:k9`.
    out["link"] = link ? *link : "#" + address + ":" + cap.to_fragment();
    out["members"] = std::move(members);
    out["name"] = record.name;
    // `online` says that the copy is not paused, `open` that it is live now; a copy can be online
    // and not open.
    out["online"] = !record.replica->paused;
    out["open"] = live != nullptr;
    out["role"] = roles::to_string(role);
    out["sessions"] = std::move(session_rows);
    out["status"] = json(status.to_json());
    return out;
}

}  // namespace

Result<json> joined_info(Daemon& d) {
    const auto keys = TRY(joined(d));
    const space::KeptListing kept;
    json out = json::array();
    // Goes by folder, so two folders that hold one address give two entries. A folder whose
    // address has no key in the joined list is passed over, and a key without a folder gives no
    // entry.
    for (const auto& [folder, record] : space::replicas(d.dir(), d.env())) {
        if (!record.replica) continue;
        const auto key = keys.find(record.replica->address);
        if (key == keys.end()) continue;
        out.push_back(joined_one(d, folder, record, key->second));
    }
    return out;
}

}  // namespace tarnwick::daemon
