/*
 * Works out which join requests of a space are still open, from its row log, its roster and the
 * blocked set. ask_rows yields the parsed rows, and asks filters and sorts them once requests_on
 * has agreed. Nothing is cached here, so each call reads the log again.
 */
#include "daemon/asks.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "daemon/daemon.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/rows.hpp"
#include "model/roles.hpp"
#include "store/store.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_ask_prefix = "ask/";

bool holds_manager_role(const roles::MemberList& roster, std::string_view did) {
    const roles::Member* found = roster.role_of(did);
    return found && (found->role == roles::Role::admin || found->role == roles::Role::owner);
}

std::optional<std::uint64_t> whole_secs(const json& at) {
    if (!at.is_number_unsigned()) {
        if (at.is_number_integer() && at.get<std::int64_t>() >= 0) return at.get<std::uint64_t>();
        return std::nullopt;
    }
    return at.get<std::uint64_t>();
}

}  // namespace

bool requests_on(Daemon& d, std::string_view address) {
    std::optional<std::string> writer;
    const bool read = with_row_log(d, address, [&](const store::Store& rows) {
        const auto op = rows.get("settings/requests");
        // Copied into a string of its own because the writer is checked after the callback has
        // ended.
        if (op && op->value && *op->value == "on") writer = std::string(op->writer);
    });
    if (!read || !writer) return false;
    const auto did = roles::author_did(*writer);
    return did && holds_manager_role(space_members(d, address), *did);
}

std::vector<std::pair<std::string, json>> ask_rows(Daemon& d, std::string_view address) {
    std::vector<std::pair<std::string, json>> out;
    with_row_log(d, address, [&](const store::Store& rows) {
        for (const auto& op : rows.list(k_ask_prefix)) {
            if (!op.value) continue;
            auto value = parse_json_strict(*op.value);
            if (!value) continue;
            // The key loses its prefix: "ask/did:x" becomes "did:x".
            out.emplace_back(std::string(op.key.substr(k_ask_prefix.size())), std::move(*value));
        }
    });
    return out;
}

json asks(Daemon& d, std::string_view address) {
    json out = json::array();
    if (!requests_on(d, address)) return out;
    const roles::MemberList roster = space_members(d, address);
    const DidSet blocked = blocked_set(d);
    const std::uint64_t now = d.env().now_ms() / 1000;
    std::vector<std::pair<std::uint64_t, json>> kept;
    for (auto& [did, ask] : ask_rows(d, address)) {
        if (!ask.is_object()) continue;
        // A null "declined" still waits; any other value, even false, drops the ask.
        if (const auto declined = ask.find("declined"); declined != ask.end() && !declined->is_null()) continue;
        if (blocked.contains(did) || roster.role_of(did)) continue;
        const auto at_field = ask.find("at");
        const auto at = at_field == ask.end() ? std::nullopt : whole_secs(*at_field);
        // Comparing first keeps the unsigned subtraction from wrapping when `at` lies ahead of the
        // clock; such an ask stays. One made at 1000 drops out from 2593000 on.
        if (!at || (now >= *at && now - *at >= k_ask_life_secs)) continue;
        // The row's key decides who asks, replacing any "did" in the value.
        ask["did"] = did;
        kept.emplace_back(*at, std::move(ask));
    }
    // Stable, so asks of the same second stay in key order.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, ask] : kept) out.push_back(std::move(ask));
    return out;
}

}  // namespace tarnwick::daemon
