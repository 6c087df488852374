/*
 * Answers which pointers a visitor may see, removes one for the owner, and lists the links a new
 * one could lead to. Lookups go through the pure functions over a keeper record, where pointers
 * are keyed by folded name. The target search runs in stages: collect the own live spaces under
 * their locks, look each up again for its published links, then build a link text per entry and
 * keep those the live-link check accepts.
 */
#include "daemon/pointers.hpp"

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/live_links.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/line.hpp"
#include "door/live_space.hpp"
#include "rows/published.hpp"
#include "rows/row_readers.hpp"
#include "substrate/names.hpp"

namespace tarnwick::daemon {

// The name is folded first because the map's keys are folded. A private pointer gives the same
// empty answer as a missing one, so a visitor cannot tell that it exists.
std::optional<ordered_json> public_pointer_of(const keeper::Keeper& record, std::string_view name) {
    const auto found = record.pointers.find(hail::person::fold_name(name));
    if (found == record.pointers.end() || !found->second.public_) return std::nullopt;
    return found->second.shown();
}

ordered_json public_pointers_of(const keeper::Keeper& record) {
    ordered_json out = ordered_json::object();
    for (const auto& [name, pointer] : record.pointers)
        if (pointer.public_) out[name] = pointer.shown();
    return out;
}

std::optional<ordered_json> public_pointer(Daemon& d, std::string_view name) {
    return public_pointer_of(d.keeper(), name);
}

ordered_json public_pointers(Daemon& d) { return public_pointers_of(d.keeper()); }

// The lookup comes first, so an unknown name saves nothing and tells nobody. The erase goes by
// key, so it does nothing if the pointer has gone in the meantime. A failed save returns before
// `changed`, and no page hears of a removal that was not kept.
Result<void> drop_pointer(Daemon& d, std::string_view name) {
    const std::string folded = hail::person::fold_name(name);
    if (!d.keeper().pointers.contains(folded)) return fail(ErrorKind::not_found, "no such pointer");
    TRY(edit_keeper(d, [&folded](keeper::Keeper& record) { record.pointers.erase(folded); }));
    changed(d, "pointers");
    return {};
}

Result<std::vector<std::pair<std::string, std::string>>> pointer_spaces(Daemon& d) {
    std::vector<std::pair<std::string, std::string>> targets;
    // Runs inside the live map's access, with each space read in turn, so it only copies out two
    // strings and leaves slower work to the caller.
    d.door_here().live.with([&targets](const DoorHere::LiveMap& map) {
        for (const auto& [address, live] : map) {
            live->space.read([&](const space::Space& record) {
                if (!record.replica && !record.chat && !record.trial) targets.emplace_back(address, record.name);
            });
        }
    });
    return targets;
}

Result<json> pointer_targets_of(const std::vector<LinkedSpace>& spaces, const LinkCheck& check) {
    static constexpr std::string_view files = "files/";
    json out = json::array();
    for (const auto& linked : spaces) {
        if (!linked.links.is_object()) continue;
        // A JSON object iterates its names in byte order.
        for (const auto& [target, link] : linked.links.items()) {
            // A link without a "reach" is still offered; only the word "members" rules it out.
            if (!link.is_object() || (link.contains("reach") && link["reach"] == "members")) continue;
            std::string url = "#";
            // The link's own address wins over the space's. For example, target "files/docs/a
            // b.txt" with key "k" and no address, in space "abc", gives "#abc:k/docs/a%20b.txt". A
            // target outside "files/" gets no path.
            url += link.contains("address") && link["address"].is_string() ? link["address"].get<std::string>()
                                                                            : linked.address;
            if (link.contains("key") && link["key"].is_string()) url += ":" + link["key"].get<std::string>();
            // The live-link path encoding: each segment percent-encoded, the
            // slashes between them kept.
            if (target.starts_with(files) && target.size() > files.size())
                url += "/" + door::percent_encode(std::string_view(target).substr(files.size()));
            auto checked = check(linked.address, url);
            if (!checked) continue;
            json one = json::object();
            one["space"] = linked.address;
            one["space_name"] = linked.name;
            one["target"] = target;
            one["url"] = std::move(*checked);
            out.push_back(std::move(one));
        }
    }
    return out;
}

json links_published_in(Daemon& d, std::string_view address, const space::Space& record) {
    struct Rows {
        space::Published published;
        std::optional<space::RecordKey> record_key;
        std::vector<space::SessionRow> sessions;
    };
    // All three are read in one pass over the log and returned by value, so nothing refers to the
    // store once the call ends.
    const Rows rows = from_log(d, address, [](const store::Store& log) {
        return Rows{space::Published::of(log), space::record_key_in(log), space::sessions_in(log)};
    });
    return published_links(d, address, record, rows.published, rows.record_key, rows.sessions);
}

Result<json> pointer_targets(Daemon& d) {
    std::vector<LinkedSpace> spaces;
    for (auto& [address, name] : TRY(pointer_spaces(d))) {
        // A space may have gone since the list was made; it is skipped and the others still count.
        auto kept = space(d, address);
        if (!kept) continue;
        // Must come before the next statement, which moves the address away.
        json links = links_published_in(d, address, kept->record);
        spaces.push_back(LinkedSpace{std::move(address), std::move(name), std::move(links)});
    }
    // No lock is held while the check runs.
    return pointer_targets_of(spaces, [&d](std::string_view address, std::string_view url) {
        return livelink_target(d, address, url);
    });
}

}  // namespace tarnwick::daemon
