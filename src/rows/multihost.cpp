/*
 * Works out from store rows which devices host the sessions marked multi-host. hosts_in joins each
 * readable offer row with the host row for the same session and device; hosting_view and leads
 * then combine those hosts with the age of the devices' door rows, the one to show them and the
 * other to pick a leader. Nothing is written or remembered here, so the answers follow from the
 * rows and the time passed in.
 */
#include "rows/multihost.hpp"

#include <optional>

#include "rows/row_readers.hpp"
#include "util/json.hpp"

namespace tarnwick::multihost {
namespace {

// A device is on while its door row is younger than this.
constexpr std::uint64_t k_door_fresh_s = 4200;

}  // namespace

std::set<std::string, std::less<>> multi_of(const std::map<std::string, space::SeatRow>& seats) {
    std::set<std::string, std::less<>> out;
    for (const auto& [id, seat] : seats)
        if (seat.multi && id.find('/') == std::string::npos) out.insert(id);
    return out;
}

std::set<std::string, std::less<>> multi_in(const store::Store& store) { return multi_of(space::seats_in(store)); }

std::string OfferRow::to_text() const {
    ordered_json out = ordered_json::object();
    out["path"] = path;
    out["fp"] = fp;
    return out.dump();
}

Result<OfferRow> OfferRow::parse(std::string_view text) {
    const json value = TRY(parse_json_strict(text));
    const auto refused = [](const std::string& why) { return fail(ErrorKind::invalid, "offer row: " + why); };
    constexpr std::string_view shape = "struct OfferRow";
    if (value.is_array()) {
        if (value.size() < 2)
            return refused("invalid length " + std::to_string(value.size()) + ", expected " + std::string(shape) +
                           " with 2 elements");
        if (value.size() > 2) return refused("trailing elements, expected " + std::string(shape));
        if (!value[0].is_string() || !value[1].is_string())
            return refused("invalid type: expected strings in " + std::string(shape));
        return OfferRow{value[0].get<std::string>(), value[1].get<std::string>()};
    }
    if (!value.is_object()) return refused("invalid type: expected " + std::string(shape));
    OfferRow out;
    for (const char* name : {"path", "fp"}) {
        const auto field = value.find(name);
        if (field == value.end())
            return refused("missing field `" + std::string(name) + "` of " + std::string(shape));
        if (!field->is_string())
            return refused("invalid type for `" + std::string(name) + "`: expected a string in " + std::string(shape));
        (std::string_view(name) == "path" ? out.path : out.fp) = field->get<std::string>();
    }
    return out;
}

std::string offer_key(std::string_view session, std::string_view device) {
    return "offer/" + std::string(session) + "/" + std::string(device);
}
std::string host_key(std::string_view session, std::string_view device) {
    return "host/" + std::string(session) + "/" + std::string(device);
}

std::vector<Host> hosts_in(const store::Store& store) {
    std::vector<Host> out;
    for (const store::OpRef& op : store.list("offer/")) {
        // An op without a value gives no host, nor does a key without two parts or a value that
        // does not parse; such a row is passed over and the rest are still read.
        if (!op.value) continue;
        const std::string_view rest = op.key.substr(std::string_view("offer/").size());
        const auto slash = rest.find('/');
        // The device is everything after the first slash, so "offer/s1/d/x" gives session "s1" and
        // device "d/x"; a key with either part empty is skipped.
        if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) continue;
        auto offer = OfferRow::parse(*op.value);
        if (!offer) continue;
        Host host{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)), std::move(*offer), false};
        const auto standing = store.get(host_key(host.session, host.device));
        // Only the presence of a value counts; what the host row says is not read.
        host.listed = standing && standing->value;
        out.push_back(std::move(host));
    }
    return out;
}

json hosting_view(const store::Store& store, std::uint64_t now_s) {
    const auto doors = space::doors_in(store);
    json out = json::object();
    // Entering the sessions first shows one without offers as an empty list, and lets the loop
    // below drop offers for sessions that are not multi-host.
    for (const std::string& id : multi_in(store)) out[id] = json::array();
    for (const Host& host : hosts_in(store)) {
        const auto at = out.find(host.session);
        if (at == out.end()) continue;
        const auto door = doors.find(host.device);
        json entry = json::object();
        entry["device"] = host.device;
        entry["listed"] = host.listed;
        // The limit is added to the row's time, since an unsigned subtraction would wrap for a row
        // dated after now_s. A row at 10,000 is on through 14,200 and off at 14,201.
        entry["on"] = door == doors.end() ? json(nullptr) : json(door->second.at + k_door_fresh_s >= now_s);
        at->push_back(std::move(entry));
    }
    return out;
}

bool leads(const store::Store& store, std::string_view session, std::string_view device, std::uint64_t now_s) {
    if (!multi_in(store).contains(session)) return true;
    const auto doors = space::doors_in(store);
    std::optional<std::string> leader;
    for (const Host& host : hosts_in(store)) {
        // An unlisted asker is skipped as well, so in a multi-host session it leads only when no
        // listed host is on.
        if (host.session != session || !host.listed) continue;
        bool on = host.device == device;
        if (!on) {
            const auto door = doors.find(host.device);
            on = door != doors.end() && door->second.at + k_door_fresh_s >= now_s;
        }
        // Taking the lowest id in byte order gives the same leader whatever order the rows come
        // in.
        if (on && (!leader || host.device < *leader)) leader = host.device;
    }
    return !leader || *leader == device;
}

}  // namespace tarnwick::multihost
