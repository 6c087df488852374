// The shared view of one space.

#include "daemon/views.hpp"

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "model/keeper.hpp"
#include "model/listing.hpp"
#include "model/space_folders.hpp"
#include "rows/published.hpp"
#include "rows/roster.hpp"
#include "rows/row_readers.hpp"
#include "substrate/capability.hpp"
#include "substrate/publisher.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// What every view reads of the space's rows, in one pass over its log.
struct FromRows {
    std::vector<std::string> pinned_files;
    space::Published published;
    std::optional<space::RecordKey> record_key;
    std::vector<space::SessionRow> sessions;
    std::map<std::string, space::DoorRow> doors;
    space::Links links;
    std::optional<roles::MemberList> roster;  // read only for a space not served here
    std::set<std::string> pins;
};

// Who and where this device is, for placing a space's session rows: worked
// out once for a list of many views, and only when one has rows to place
// (the device's key is derived anew on each look, and the keeper is copied).
class ThisDevice {
public:
    explicit ThisDevice(Daemon& d) : d_(d) {}

    std::vector<ElsewhereSession> elsewhere(std::vector<space::SessionRow> sessions,
                                            const std::map<std::string, space::DoorRow>& doors,
                                            const space::Space& record) {
        if (sessions.empty()) return {};
        if (!keeper_) {
            user_ = d_.user_did();
            device_ = device_did(d_);
            now_ = d_.env().now_ms() / 1000;
            keeper_ = d_.keeper();
        }
        return elsewhere_at(std::move(sessions), doors, record, user_, device_, now_,
                            [this](std::string_view key) { return keeper_->device_named(key); });
    }

private:
    Daemon& d_;
    std::string user_;
    std::string device_;
    std::uint64_t now_ = 0;  // Unix seconds
    std::optional<keeper::Keeper> keeper_;
};

Result<ordered_json> view_of(Daemon& d, const fs::path& folder, const space::Space& record, ThisDevice& here) {
    const std::string address = TRY(address_of(d, record));
    // An own space's key by its index, without looking the space up again.
    hail::CapabilityKey cap = record.replica ? TRY(space_cap(d, address)) : TRY(capability_of(d, record.index));
    const auto live = live_space(d, address);
    const bool served = live != nullptr;
    FromRows rows = from_log(d, address, [&address, served](const store::Store& log) {
        FromRows out{space::pinned_files_in(log), space::Published::of(log), space::record_key_in(log),
                     space::sessions_in(log), {}, space::links_in(log), std::nullopt, space::pins_in(log)};
        // The door rows only tell whether a session's device was heard from.
        if (!out.sessions.empty()) out.doors = space::doors_in(log);
        if (!served) out.roster = roles::roster_of(log, address);
        return out;
    });
    const roles::MemberList members = live ? live->access->roster.get() : rows.roster.value_or(roles::MemberList{});
    std::vector<space::Entry> entries = space::list_level(folder, d.env());
    space::with_links(entries, rows.links, "");
    space::mark_published(entries, "", rows.published);
    const json published = published_links(d, address, record, rows.published, rows.record_key, rows.sessions);
    const auto away = here.elsewhere(std::move(rows.sessions), rows.doors, record);

    std::optional<std::string> relay_url;
    bool open = false;
    {
        LiveDoors& doors = d.live_doors();
        std::lock_guard lock(doors.mutex);
        if (auto it = doors.doors.find(address); it != doors.doors.end()) {
            open = true;
            relay_url = it->second.spec->relay_url->read();
        }
    }
    const std::optional<std::string> door = open ? door_address(d) : std::nullopt;
    const auto record_key = record_cap_for(d, address);

    const std::string shipped(record.home ? door::k_home_drawer : door::k_space_drawer);
    ordered_json out = ordered_json::object();
    out["address"] = address;
    out["index"] = record.index;
    out["name"] = record.name;
    if (!record.description.empty()) out["description"] = record.description;
    out["hours"] = record.hours;
    out["tier"] = space::to_string(record.tier);
    if (!record.color.empty()) out["color"] = record.color;
    if (!record.image.empty()) out["image"] = record.image;
    out["online"] = record.replica ? !record.replica->paused : record.online;
    out["open"] = open;
    out["home"] = record.home;
    out["role"] = record.replica ? roles::to_string(record.replica->role) : "owner";
    out["link_fragment"] =
        "#" + address + ":" + hail::CapabilityKey::pair_fragment(record_key ? *record_key : cap, cap);
    out["door"] = door ? ordered_json(*door) : ordered_json(nullptr);
    out["relay_url"] = relay_url ? ordered_json(*relay_url) : ordered_json(nullptr);
    out["dir"] = folder.string();
    out["renderer"] = !record.layout_id.empty() ? record.layout_id : !record.renderer.empty() ? record.renderer : shipped;
    out["shipped"] = shipped;
    out["entries"] = ordered_json::array();
    for (const auto& entry : entries) out["entries"].push_back(entry.to_json());
    out["sessions"] = ordered_json::array();
    for (const auto& session : record.sessions)
        out["sessions"].push_back(session_info(d, address, folder, record, session, live, rows.pins, rows.published));
    // Left out when empty, as the description, colour and image are.
    if (!away.empty()) {
        out["elsewhere"] = ordered_json::array();
        for (const auto& session : away) out["elsewhere"].push_back(session.to_json());
    }
    out["pinned_files"] = rows.pinned_files;
    out["members"] = ordered_json::array();
    for (const auto& member : members.members) out["members"].push_back(member.to_json());
    out["published"] = published;
    // What the copy still waits for from the owner's device; left out when
    // nothing, as for every own space.
    if (auto waits = waits_for_owner(d, address); !waits.empty()) out["waits"] = std::move(waits);
    return out;
}

}  // namespace

Result<ordered_json> info(Daemon& d, const fs::path& folder, const space::Space& record) {
    ThisDevice here(d);
    return view_of(d, folder, record, here);
}

Result<ordered_json> info_of(Daemon& d, std::string_view address) {
    const KeptSpace kept = TRY(space_any(d, address));
    return info(d, kept.folder, kept.record);
}

Result<json> space_info(Daemon& d, std::string_view address) {
    const ordered_json view = TRY(info_of(d, address));
    return json(view);
}

std::vector<ordered_json> list(Daemon& d) {
    // Each view looks spaces up again; one listing serves them all.
    const space::KeptListing kept;
    ThisDevice here(d);
    std::vector<ordered_json> out;
    const auto add = [&](const fs::path& folder, const space::Space& record) {
        if (record.trial || record.chat) return;
        if (auto view = view_of(d, folder, record, here)) out.push_back(std::move(*view));
    };
    for (const auto& own : spaces(d)) add(own.folder, own.record);
    for (const auto& [folder, record] : space::replicas(d.dir(), d.env())) add(folder, record);
    return out;
}

}  // namespace tarnwick::daemon
