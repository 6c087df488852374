// The status object and the gathering's pure steps; apart from the
// daemon, so that the fuzz build takes them.

#include <map>

#include "daemon/devices/status.hpp"

namespace tarnwick::daemon {

namespace {

// A figure that could not be read is written as null and its key stays in place, so a reader can
// tell "not known" from a real 0.
ordered_json or_null(const std::optional<std::uint64_t>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// `ordered_json` keeps keys in the order they are inserted, so the byte order promised for the
// result rests on the order of these assignments. A new key has to go in at its sorted place, here
// and in the nested objects.
ordered_json status_object(const StatusFigures& f) {
    // Starting from `array()` makes a device with no running frames report an empty list, not
    // null.
    ordered_json frames = ordered_json::array();
    for (const StatusFrame& run : f.frames) {
        ordered_json entry = ordered_json::object();
        entry["frame"] = run.frame;
        entry["id"] = run.id;
        entry["space"] = run.space;
        entry["title"] = run.title ? ordered_json(*run.title) : ordered_json(nullptr);
        frames.push_back(std::move(entry));
    }
    ordered_json disk = ordered_json::object();
    disk["free"] = or_null(f.disk_free);
    disk["total"] = or_null(f.disk_total);
    ordered_json memory = ordered_json::object();
    memory["available"] = or_null(f.memory_available);
    memory["tarnwick"] = or_null(f.tarnwick);
    memory["total"] = or_null(f.memory_total);
    ordered_json storage = ordered_json::object();
    storage["limit"] = or_null(f.limit);
    storage["unsynced"] = f.unsynced;
    storage["used"] = or_null(f.used);

    ordered_json out = ordered_json::object();
    out["blocks"] = true;
    out["cores"] = f.cores;
    out["device"] = f.device;
    out["disk"] = std::move(disk);
    out["frames"] = std::move(frames);
    out["load"] = f.load ? ordered_json(*f.load) : ordered_json(nullptr);
    out["memory"] = std::move(memory);
    out["people"] = f.people;
    out["remote_room"] = f.remote_room;
    out["spaces"] = f.spaces;
    out["storage"] = std::move(storage);
    out["uptime_secs"] = f.uptime_secs;
    out["version"] = f.version;
    out["visitors"] = f.visitors;
    return out;
}

// Each way gets its own sign-in, and a token is used only at the way that issued it. With ways A
// and B, a failed sign-in at A moves on to B, and the errors passed over are not reported.
std::optional<ordered_json> ask_status(const std::vector<std::string>& ways, const StatusDoor& door) {
    for (const std::string& way : ways) {
        auto token = door.sign_in(way);
        if (!token) continue;
        auto reply = door.ask(way, *token);
        if (!reply) continue;
        if (reply->first == 200) {
            // The answer is written out whole in the route's reply, so nesting
            // past the readers' limit would overflow the stack there.
            if (!json_text_problem(reply->second).empty()) continue;
            // The `false` turns exceptions off: broken text yields a discarded value, and the loop
            // moves on to the next way.
            auto body = ordered_json::parse(reply->second, nullptr, false);
            if (!body.is_discarded()) return body;
            continue;
        }
        // A 400 ends the search at once, while other statuses such as 401 or 500 fall through to
        // the next way.
        if (reply->first == 400) {
            ordered_json older = ordered_json::object();
            older["older"] = true;
            return older;
        }
    }
    return std::nullopt;
}

// The test keeps the unsigned subtraction from wrapping: 20000 gives 9200, while 10000 gives 0,
// which lets every row count as fresh.
std::uint64_t status_fresh_from(std::uint64_t now) { return now >= k_status_fresh_secs ? now - k_status_fresh_secs : 0; }

std::map<std::string, std::vector<std::string>> status_targets(
    const std::map<std::string, std::pair<std::string, std::uint64_t>>& door_rows,
    const std::vector<std::pair<std::string, std::string>>& ways, std::string_view person, std::uint64_t fresh_from) {
    std::map<std::string, std::vector<std::string>> grouped;
    // The "#" belongs to the prefix so that person "ann" matches "ann#d1" but not "anna#d1".
    const std::string prefix = std::string(person) + "#";
    for (const auto& [identity, way] : ways) {
        if (!identity.starts_with(prefix)) continue;
        const std::string device = identity.substr(prefix.size());
        if (device.empty() || device.find('/') != std::string::npos) continue;
        grouped[device].push_back(way);
    }
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [device, row] : door_rows) {
        // The entry is made before the age test, so a stale device stays in the result with no
        // ways; `ask_status` then answers none for it. A row exactly at `fresh_from` is still
        // fresh.
        auto& target = out[device];
        if (row.second < fresh_from) continue;
        if (const auto found = grouped.find(device); found != grouped.end()) target = found->second;
    }
    return out;
}

ordered_json gathered_status(std::string_view own_id, ordered_json own,
                             const std::map<std::string, std::optional<ordered_json>>& answers,
                             const std::function<std::optional<std::string>(const std::string& device)>& record_of) {
    // Collecting in a sorted map first merges equal keys and gives the output its byte order. If
    // two devices resolve to one record, the one later in `answers` stands, and that holds against
    // this device's own entry too.
    std::map<std::string, ordered_json> entries;
    entries[std::string(own_id)] = std::move(own);
    for (const auto& [device, answer] : answers) {
        const std::string key = record_of(device).value_or(device);
        if (answer) {
            entries[key] = *answer;
        } else {
            ordered_json off = ordered_json::object();
            off["reachable"] = false;
            entries[key] = std::move(off);
        }
    }
    ordered_json out = ordered_json::object();
    for (auto& [key, value] : entries) out[key] = std::move(value);
    return out;
}

}  // namespace tarnwick::daemon
