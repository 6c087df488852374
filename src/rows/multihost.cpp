#include "rows/multihost.hpp"

#include <optional>

#include "rows/row_readers.hpp"
#include "util/json.hpp"

namespace tarnwick::multihost {

std::set<std::string, std::less<>> multi_in(const store::Store& store) {
    std::set<std::string, std::less<>> out;
    for (const auto& [id, seat] : space::seats_in(store))
        if (seat.multi && id.find('/') == std::string::npos) out.insert(id);
    return out;
}

std::string OfferRow::to_text() const {
    ordered_json out = ordered_json::object();
    out["path"] = path;
    out["fp"] = fp;
    return out.dump();
}

Result<OfferRow> OfferRow::parse(std::string_view text) {
    const json value = TRY(parse_json_strict(text));
    const auto path = value.is_object() ? value.find("path") : value.end();
    const auto fp = value.is_object() ? value.find("fp") : value.end();
    if (!value.is_object() || path == value.end() || fp == value.end() || !path->is_string() || !fp->is_string())
        return fail(ErrorKind::invalid, "an offer row holds a path and a fingerprint");
    return OfferRow{path->get<std::string>(), fp->get<std::string>()};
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
        if (!op.value) continue;
        const std::string_view rest = op.key.substr(std::string_view("offer/").size());
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) continue;
        auto offer = OfferRow::parse(*op.value);
        if (!offer) continue;
        Host host{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)), std::move(*offer), false};
        const auto standing = store.get(host_key(host.session, host.device));
        host.hosting = standing && standing->value;
        out.push_back(std::move(host));
    }
    return out;
}

bool leads(const store::Store& store, std::string_view session, std::string_view device, std::uint64_t now_s) {
    if (!multi_in(store).contains(session)) return true;
    constexpr std::uint64_t k_door_fresh_s = 4200;
    const auto doors = space::doors_in(store);
    std::optional<std::string> leader;
    for (const Host& host : hosts_in(store)) {
        if (host.session != session || !host.hosting) continue;
        bool on = host.device == device;
        if (!on) {
            const auto door = doors.find(host.device);
            on = door != doors.end() && door->second.at + k_door_fresh_s >= now_s;
        }
        if (on && (!leader || host.device < *leader)) leader = host.device;
    }
    return !leader || *leader == device;
}

}  // namespace tarnwick::multihost
