/*
 * Builds the JSON that describes a space, cut to what its reader may see. read_rows gathers what
 * the view needs from the row store in one pass, and space_view combines that with the space's
 * record, its runs and its folder. For a visitor the published set decides which entries, pinned
 * files and sessions appear, and an early return leaves out the members' fields. verb_space
 * supplies the request's scope and adds fields for admins and for the holder of a replica. Where
 * the daemon is gone, fields that depend on it fall back to null, false or empty.
 */
#include "door/space_view.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "door/session_view.hpp"
#include "door/signers.hpp"
#include "door/tree_verbs.hpp"
#include "frames/manifest.hpp"
#include "model/space_paths.hpp"
#include "rows/published.hpp"
#include "rows/row_readers.hpp"
#include "store/sync_state.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {

namespace fs = std::filesystem;

namespace {

// What one pass over the space's rows gives the view.
struct RowsRead {
    // Already cut to this reader and scope, so later checks can ask it directly.
    space::Published published;
    space::Links links;
    std::set<std::string> pins;
    std::vector<std::string> pinned_files;
    std::vector<space::SessionRow> sessions;
    // Keyed by author and device joined as "by#device", the same form as `allows`.
    std::map<std::string, space::DoorRow> doors;
    std::optional<space::RecordKey> record_key;
    std::map<std::string, space::AllowRow> allows;
    // Keyed by session id; the number in the pair is the time that is compared with when the
    // session was placed.
    std::map<std::string, std::pair<std::string, std::uint64_t>> dropped;
    // Read once, so doors and hosting are judged against the same moment.
    std::uint64_t now_s = 0;
    json hosting = json::object();
};

RowsRead read_rows(const LiveSpace& live, const std::shared_ptr<DaemonLink>& link, bool member,
                   const std::optional<std::pair<std::string, std::optional<space::Reach>>>& opened) {
    RowsRead r;
    r.now_s = live.access->env().now_ms() / 1000;
    if (!live.rows) return r;  // a space raised without its rows shows none
    auto rows = live.rows->lock();
    std::optional<std::string> scope;
    std::optional<space::Reach> reach;
    // Splits the pair so that a scope without a reach stays distinct from having no scope at all.
    if (opened) {
        scope = opened->first;
        reach = opened->second;
    }
    r.published = reader_published(live, *rows, member, scope, reach);
    r.links = space::links_in(*rows);
    r.pins = space::pins_in(*rows);
    r.pinned_files = space::pinned_files_in(*rows);
    r.sessions = space::sessions_in(*rows);
    r.doors = space::doors_in(*rows);
    r.record_key = space::record_key_in(*rows);
    r.allows = space::allows_in(*rows);
    r.dropped = space::dropped_in(*rows);
    // The guard is still held here, as the hosting view reads the same rows. A failure or an
    // answer that is not an object leaves the empty object in place.
    if (link) {
        if (auto hosting = link->hosting_view(*rows, r.now_s); hosting && hosting->is_object())
            r.hosting = std::move(*hosting);
    }
    return r;
}

// False both when no published row covers the path and when the covering row has a reach of
// another kind.
bool open_reach(const space::Published& published, std::string_view path) {
    auto over = published.row_over(path);
    return over && over->second.kind() == space::Reach::Kind::open;
}

std::string default_drawer(const space::Space& record) {
    return std::string(record.home ? k_home_drawer : k_space_drawer);
}

// The first one set wins: the layout id, then the renderer, then the default drawer for a home or
// another space.
std::string wanted_of(const space::Space& record) {
    if (!record.layout_id.empty()) return record.layout_id;
    if (!record.renderer.empty()) return record.renderer;
    return default_drawer(record);
}

// A missing daemon and a device without a known name both give null.
json name_or_null(const std::shared_ptr<DaemonLink>& link, std::string_view device) {
    if (!link) return nullptr;
    auto name = link->device_named(device);
    return name ? json(*name) : json(nullptr);
}

// The door a device's row names for this space, its url without the
// "/t/<address>" it ends with; none when it does not end so.
json door_of(const space::DoorRow& row, std::string_view address) {
    const std::string suffix = "/t/" + std::string(address);
    if (!row.url.ends_with(suffix)) return nullptr;
    // For address "abc", a url "X/t/abc" becomes "X".
    return row.url.substr(0, row.url.size() - suffix.size());
}

// Describes a session known from its row and not from a run here, so `served` and `published` are
// fixed at false. Meant for members: it shows the row's paths without asking the published set.
json placed_elsewhere(const LiveSpace& live, const RowsRead& r, const space::SessionRow& row,
                      const std::shared_ptr<DaemonLink>& link, const std::optional<roles::Member>& reader) {
    auto opt = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
    json e = json::object();
    e["id"] = row.id;
    e["by"] = row.by;
    e["device"] = row.device;
    e["frame"] = row.frame;
    e["seat"] = row.seat;
    e["name"] = row.name;
    e["type"] = row.type;
    e["icon"] = row.icon;
    e["color"] = row.color;
    e["description"] = row.description;
    e["updated"] = row.updated;
    e["device_name"] = name_or_null(link, row.device);
    e["path"] = opt(row.path);
    e["runtime"] = opt(row.runtime);
    e["open"] = opt(row.open);
    e["served"] = false;
    e["here"] = live.mirror(row.id) != nullptr;
    // Must be joined just as the keys of `doors` and `allows` are, or both lookups miss.
    const std::string device_key = row.by + "#" + row.device;
    auto door = r.doors.find(device_key);
    // With no row for the device's door, "on" is null, which keeps "not known" apart from "off".
    if (door == r.doors.end()) {
        e["on"] = nullptr;
        e["door"] = nullptr;
        e["executor"] = nullptr;
    } else {
        e["on"] = door_on(door->second.at, r.now_s);
        e["door"] = door_of(door->second, live.address);
        e["executor"] = door->second.executor ? json(door->second.executor->to_json()) : json(nullptr);
    }
    e["pinned"] = r.pins.contains(row.id);
    e["published"] = false;
    // An author may remove their own session; for someone else the device's row must allow it.
    if (reader && reader->did == row.by) {
        e["removable"] = true;
    } else {
        auto allow = r.allows.find(device_key);
        e["removable"] = allow != r.allows.end() && allow->second.remove;
    }
    auto dropped = r.dropped.find(row.id);
    // A row without `since` falls back to when it was written. Written at 50 and dropped at 60, it
    // shows as dropped; with `since` at 70 the old drop no longer counts. Equal times do not count
    // either.
    const std::uint64_t since = row.since != 0 ? row.since : row.written;
    e["dropped"] = dropped != r.dropped.end() && dropped->second.second > since;
    return e;
}

// Who last changed the files of the chosen layout, from the space's file
// log: the newest operation under its folder.
json layout_changed(const space::Space& record, const std::shared_ptr<DaemonLink>& link, std::string_view address) {
    if (record.layout.empty() || !link) return nullptr;
    auto live = link->live_space(address);
    if (!live) return nullptr;
    // Uses the variant that does not create a log, so viewing a space leaves no new file behind.
    // The result and the pointer inside it can each be empty.
    auto shelf = live->shelf_if_any(Shelf{Shelf::Table{"_files"}});
    if (!shelf || !*shelf) return nullptr;
    std::optional<std::pair<std::string, std::uint64_t>> newest;
    {
        auto held = (*shelf)->lock();
        // The closing slash keeps layout "a" from matching files under "ab/".
        for (const auto& op : held->list(record.layout + "/")) {
            // The writer is copied into a string because it is used after the guard is let go. On
            // equal times the first op found stays.
            if (!newest || op.hlc > newest->second) newest.emplace(std::string(op.writer), op.hlc);
        }
    }
    if (!newest) return nullptr;
    // A writer without a DID still gives the time, with "by" null.
    auto did = roles::author_did(newest->first);
    return json{{"by", did ? json(std::string(*did)) : json(nullptr)}, {"at", newest->second}};
}

// The hosting view with the keeper's name of each of this person's devices.
json hosting_named(json hosting, const std::shared_ptr<DaemonLink>& link, const std::string& user) {
    // Devices are written "user#device", so this prefix both picks out the person's own and marks
    // where the device part starts.
    const std::string mine = user + "#";
    for (auto& [id, devices] : hosting.items()) {
        if (!devices.is_array()) continue;
        for (auto& device : devices) {
            if (!device.is_object()) continue;
            const auto named = device.find("device");
            // Without a known user the prefix would be a bare "#", hence the empty check. For user
            // "U", "U#phone" is looked up as "phone"; a device of someone else gets a null name.
            if (!user.empty() && named != device.end() && named->is_string() &&
                named->get<std::string>().starts_with(mine)) {
                device["name"] = name_or_null(link, named->get<std::string>().substr(mine.size()));
            } else {
                device["name"] = nullptr;
            }
        }
    }
    return hosting;
}

}  // namespace

bool door_on(std::uint64_t at_s, std::uint64_t now_s) {
    // Stops at the largest value instead of wrapping round, which would make a time near the limit
    // look long past. The end is inclusive, and a time ahead of now counts as on.
    const std::uint64_t until =
        at_s > std::numeric_limits<std::uint64_t>::max() - k_door_on_s ? std::numeric_limits<std::uint64_t>::max()
                                                                       : at_s + k_door_on_s;
    return until >= now_s;
}

// Gathers candidate folders from three places into a set, so one found twice is listed once and
// the order is by path. Each must then prove itself by its manifest.
Result<json> held_layouts(const LiveSpace& live) {
    const fs::path& folder = live.folder;
    const space::Space record = live.space.get();
    std::set<std::string> candidates;
    std::error_code ec;
    // A missing "_frames" folder sets `ec` and the loop does not run; an error midway ends the
    // walk and keeps what was found.
    for (fs::directory_iterator it(folder / "_frames", ec), end; !ec && it != end; it.increment(ec))
        candidates.insert("_frames/" + it->path().filename().string());
    for (const auto& session : record.sessions)
        if (session.path && session.runtime == space::Runtime::frame) candidates.insert(*session.path);
    if (!record.layout.empty()) candidates.insert(record.layout);
    json out = json::array();
    for (const std::string& candidate : candidates) {
        // Some candidates come from the record and not from the disk, so the path is checked
        // before it is joined to the folder.
        const auto safe = space::safe_path(candidate);
        if (!safe || safe->empty()) continue;
        const auto manifest = library::Manifest::load(folder / *safe);
        // Folders without a readable manifest, and frames that present something other than a
        // space, are left out without an error.
        if (!manifest || manifest->kind != library::Presents::space) continue;
        out.push_back(json{{"path", candidate}, {"name", manifest->name}});
    }
    return out;
}

json space_view(const LiveSpace& live, const std::optional<roles::Member>& reader, bool member, bool owner,
                const std::optional<std::pair<std::string, std::optional<space::Reach>>>& opened) {
    // One copy of the record serves the whole view, so its fields agree with one another even if
    // the space changes meanwhile.
    const space::Space record = live.space.get();
    const std::shared_ptr<DaemonLink> link = live.daemon.lock();
    RowsRead r = read_rows(live, link, member, opened);

    // Moves the paths out of `r`, whose own list must not be read afterwards.
    std::vector<std::string> pinned_files;
    for (auto& path : r.pinned_files)
        if (member || open_reach(r.published, path)) pinned_files.push_back(std::move(path));

    std::vector<space::Entry> entries = listed_level(live, live.folder, "", r.published, r.links, member);
    if (logs_only(live) || out_of_room(live)) {
        std::vector<space::Entry> away = away_entries(live, "");
        // Names what the space has but does not hold here. For a visitor the list is cut by reach
        // before the merge, so unreachable names do not get into the result.
        if (!member)
            std::erase_if(away, [&](const space::Entry& e) { return !r.published.reaches(e.name); });
        entries = with_away(std::move(entries), away, r.published, "");
    }
    if (owner) name_link_devices(live, r.links, "", entries);

    const std::string user = link ? link->user_did() : std::string();
    const std::string device = link ? live.door : std::string();
    // The user is empty when the daemon is gone, and an empty reader DID must not match it.
    const bool reader_is_person = reader && !user.empty() && reader->did == user;

    json sessions = json::array();
    // Remembers which ids were shown as running, so the pass over the record does not list them
    // again as missing.
    std::set<std::string, std::less<>> running;
    for (const auto& run : live.runs.get()) {
        if (!run) continue;
        auto reach = r.published.reach_of_session(record, run->id);
        // A member sees each run; a visitor sees those for which the published set gives some
        // reach.
        if (!member && !reach) continue;
        json e = session_view(record, *run, r.pins.contains(run->id), reach);
        e["by"] = user;
        e["device"] = device;
        e["served"] = true;
        // A run that is not in the record counts from time 0, so a recorded drop later than 0
        // marks it as dropped.
        const space::Session* entry = record.session(run->id);
        if (auto dropped = r.dropped.find(run->id);
            dropped != r.dropped.end() && dropped->second.second > (entry ? entry->since : 0))
            e["dropped"] = true;
        // Being allowed to see a session does not include the file it has open; a visitor gets
        // that path only if it is openly published itself.
        if (!member && !(e["open"].is_string() && open_reach(r.published, e["open"].get<std::string>())))
            e["open"] = nullptr;
        running.insert(run->id);
        sessions.push_back(std::move(e));
    }
    if (member) {
        if (link) {
            for (const auto& s : record.sessions) {
                // Entries with `for_` set are left out, as are those already shown as running.
                if (s.for_ || running.contains(s.id)) continue;
                auto gone = link->code_gone(live.folder, s);
                // Listed only when the daemon is sure the code is gone; a failed question adds
                // nothing.
                if (!gone || !*gone) continue;
                // The first text that is not empty is used: title, frame, then path.
                std::string name = !s.title.empty() ? s.title : !s.frame.empty() ? s.frame : s.path.value_or("");
                sessions.push_back(json{{"id", s.id}, {"frame", s.frame},
                                        {"path", s.path ? json(*s.path) : json(nullptr)}, {"name", name},
                                        {"by", user}, {"device", device}, {"served", false},
                                        {"pinned", r.pins.contains(s.id)}, {"missing", true}});
            }
            if (reader_is_person) {
                // Must run before the rows' sessions are appended. At this point `served` is true
                // just for runs on this device, so its name fits them.
                for (auto& e : sessions)
                    if (e["served"] == true) e["device_name"] = name_or_null(link, device);
            }
        }
        for (const auto& row : r.sessions) {
            // This device's own sessions were covered above from the runs and the record; their
            // rows would repeat them.
            if (row.by == user && row.device == device) continue;
            sessions.push_back(placed_elsewhere(live, r, row, link, reader));
        }
    }

    const std::string wanted = wanted_of(record);
    const std::shared_ptr<FrameRun> drawer = live.drawer.get();
    const std::shared_ptr<FrameRun> kept = live.kept_drawer.get();
    std::optional<std::string> renderer;
    // A drawer that is neither the wanted one nor the default is shown to the owner and the person
    // only. Others get the kept drawer, or null when there is none.
    if (!owner && !reader_is_person && drawer && drawer->id != wanted && drawer->id != default_drawer(record)) {
        if (kept) renderer = kept->id;
    } else if (drawer) {
        renderer = drawer->id;
    }

    json view = json::object();
    view["address"] = live.address;
    view["name"] = record.name;
    view["description"] = record.description;
    view["hours"] = record.hours;
    view["tier"] = space::to_string(record.tier);
    view["color"] = record.color;
    view["image"] = record.image;
    view["media"] = record.media;
    view["home"] = record.home;
    view["renderer"] = renderer ? json(*renderer) : json(nullptr);
    // Falls back to the wanted layout's seat when no renderer is shown, and to an empty string
    // when that has no seat.
    view["renderer_seat"] = record.seat(renderer.value_or(wanted)).value_or(std::string());
    view["asks"] = link && link->requests_on(live.address).value_or(false);
    view["shipped"] = kept ? json(kept->id) : json(nullptr);
    view["published"] = open_reach(r.published, "");
    view["replica"] = record.replica.has_value();
    view["trial"] = record.trial;
    view["entries"] = json(entries_json(entries));
    view["sessions"] = std::move(sessions);
    view["pinned_files"] = pinned_files;
    view["role"] = reader ? roles::to_string(reader->role) : "";
    // The line between visitors and members: a field that visitors must not see has to be added
    // below it.
    if (!member) return view;

    json people = json::array();
    for (const auto& m : live.access->roster.get().members) {
        json p = json(m.to_json());
        if (link) {
            if (auto card = link->card_shown(live.address, m.did)) {
                const auto name = card->find("name");
                if (name != card->end() && name->is_string()) {
                    // A card name made only of spaces is ignored, so the member's own entry
                    // stands. The card itself is still attached.
                    const std::string trimmed(trim_unicode_space(name->get<std::string>()));
                    if (!trimmed.empty()) p["name"] = trimmed;
                }
                p["card"] = json(*card);
            }
        }
        people.push_back(std::move(p));
    }
    view["people"] = std::move(people);
    view["you"] = reader ? reader->did : std::string();
    const std::string this_device = user + "#" + device;
    // Without a row for this device, removal is reported as not allowed.
    auto allow = r.allows.find(this_device);
    view["allow"] = json{{"remove", allow != r.allows.end() && allow->second.remove}};
    view["this_device"] = this_device;
    view["on_demand"] = link && link->on_demand(live.address);
    view["on_demand_device"] = link && link->on_demand_device();
    // Moves the hosting data out of `r`, so this has to be its last use.
    view["hosting"] = hosting_named(std::move(r.hosting), link, user);
    view["wanted"] = wanted;
    view["layout"] = record.layout;
    auto held = held_layouts(live);
    // A failed search shows as an empty list and does not spoil the rest of the view.
    view["held_layouts"] = held && held->is_array() ? std::move(*held) : json::array();
    view["layout_changed"] = layout_changed(record, link, live.address);
    json links = json::object();
    if (link) {
        // Passes the published set as cut for this reader, together with the sessions and record
        // key from the same pass over the rows.
        if (auto given = link->published_links(live.address, record, r.published, r.record_key, r.sessions);
            given && given->is_object())
            links = std::move(*given);
    }
    view["published_links"] = std::move(links);
    return view;
}

Reply verb_space(Asked& a) {
    std::optional<std::pair<std::string, std::optional<space::Reach>>> opened;
    // Keeps a scope whose reach is not set; read_rows passes both on as they are.
    if (a.ctx.scope) opened.emplace(*a.ctx.scope, a.ctx.reach);
    json view = space_view(a.live, a.role, a.member, a.owner, opened);
    const std::shared_ptr<DaemonLink> link = a.live.daemon.lock();
    // Relies on the order of the roles: admin and those ranked above it see who is asking.
    if (link && a.role && a.role->role >= roles::Role::admin) {
        if (auto asking = link->asks(a.live.address)) view["asking"] = std::move(*asking);
    }
    bool holder = false;
    // The holder is a signed-in caller among the owner DIDs, in a space that is a replica here. A
    // space of one's own therefore answers false.
    if (link && a.person && a.live.space.read([](const space::Space& record) { return record.replica.has_value(); })) {
        const auto owners = link->owner_dids();
        holder = std::ranges::find(owners, *a.person) != owners.end();
    }
    view["holder"] = holder;
    if (holder) {
        // "lapsed" is added only when it is true, and "waits" only when the daemon answers, so a
        // reader of the JSON must expect either to be absent.
        if (store::sync::State::shared(a.live.folder)->lapsed != 0) view["lapsed"] = true;
        if (auto waits = link->waits_for_owner(a.live.address)) view["waits"] = std::move(*waits);
    }
    return Reply::json(200, view);
}

}  // namespace tarnwick::door
