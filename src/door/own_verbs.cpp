// Verbs the door answers from its own state: who the caller is here, the
// space's current link, and a far door proving its certificate.

#include "door/own_verbs.hpp"

#include "door/back.hpp"
#include "door/cert.hpp"
#include "model/row_keys.hpp"
#include "model/row_values.hpp"
#include "substrate/capability.hpp"

namespace tarnwick::door {

Reply verb_me(Asked& a) {
    json out = a.live.peer(a.person);
    out["tier"] = a.member ? "member" : "link";
    out["did"] = a.person ? json(*a.person) : json(nullptr);
    out["device"] = a.live.door;
    auto owner = a.live.access->roster.read([](const roles::MemberList& list) -> std::optional<std::string> {
        for (const auto& m : list.members)
            if (m.role == roles::Role::owner) return m.did;
        return std::nullopt;
    });
    if (owner) out["owner"] = *owner;
    if (a.owner) {
        out["keeper_did"] = a.live.person;
        if (auto link = a.live.daemon.lock()) out["keeper_name"] = link->display_name();
    }
    return Reply::json(200, out);
}

Reply verb_cap_current(Asked& a) {
    std::optional<hail::CapabilityKey> record_key;
    if (a.live.rows) {
        auto rows = a.live.rows->lock();
        if (auto op = rows->get(space::k_record_key_row); op && op->value) {
            if (auto row = space::RecordKey::parse(*op->value)) record_key = row->capability_key();
        }
    }
    auto current = a.live.access->current_key();
    json out = json::object();
    if (!current) {
        out["fragment"] = nullptr;
    } else {
        out["fragment"] = hail::CapabilityKey::pair_fragment(record_key ? *record_key : *current, *current);
    }
    return Reply::json(200, out);
}

Reply verb_door_back(Asked& a) {
    if (!a.ctx.conn || !a.ctx.door_name) return Reply::text(400, "said on a connection");
    const auto proved = back_proved(a.body, *a.ctx.door_name);
    if (!proved) return Reply::text(403, "that door's certificate did not prove itself here");
    // Kept or not (a direct one held already stays), the offer is answered.
    if (auto taken = take_back(*proved, *a.ctx.conn); !taken) return daemon_failed(taken.error());
    return Reply::text(200, "");
}

}  // namespace tarnwick::door
