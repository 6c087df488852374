/*
 * Converts the vault's row of admitted agents to a map and back, and an act to JSON; a wrongly
 * shaped row is refused, while odd members fall back to defaults.
 */
#include "agents/admitted.hpp"

namespace tarnwick::agents {

namespace {

// A missing, negative, fractional or text time reads as 0 and does not fail the row.
std::uint64_t seconds_in(const json& member) { return member.is_number_unsigned() ? member.get<std::uint64_t>() : 0; }

}  // namespace

Result<Admitted> admitted_from(const json& row) {
    Admitted out;
    if (row.is_null()) return out;
    if (!row.is_object()) return fail(ErrorKind::corrupt, "the admitted agents cannot be read");
    for (const auto& [name, value] : row.items()) {
        // One bad entry refuses the whole row; no partial map is returned.
        if (!value.is_object()) return fail(ErrorKind::corrupt, "the admitted agents cannot be read");
        Agent agent;
        agent.created = seconds_in(value.value("created", json()));
        agent.last_used = seconds_in(value.value("last_used", json()));
        // Only a JSON true counts: 1, "true" or a missing member leaves shares false.
        const json shares = value.value("shares", json(false));
        agent.shares = shares.is_boolean() && shares.get<bool>();
        out.emplace(name, agent);
    }
    return out;
}

json to_json(const Admitted& admitted) {
    json out = json::object();
    for (const auto& [name, agent] : admitted)
        out[name] = json{{"created", agent.created}, {"last_used", agent.last_used}, {"shares", agent.shares}};
    return out;
}

json to_json(const Act& act) {
    return json{{"agent", act.agent}, {"allowed", act.allowed}, {"at", act.at}, {"method", act.method},
                {"path", act.path}};
}

}  // namespace tarnwick::agents
