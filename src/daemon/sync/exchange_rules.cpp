/*
 * Judges what other devices send using only the values passed in. `read_row` turns a raw shelf
 * entry into a `Row` or drops it, and `decide` weighs that row against the local file. The other
 * functions read a door's view and check keys, falling back to the least when something is missing
 * or malformed.
 */
#include "daemon/sync/exchange_rules.hpp"

#include "store/walk.hpp"
#include "substrate/keys.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon::files {

bool hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<Row> read_row(std::string_view key, std::uint64_t hlc, std::string_view value) {
    auto op = store::sync::FileOp::parse(value);
    if (!op || op->table) return std::nullopt;
    auto path = store::sync::ok_path(key);
    if (!path || !store::sync::is_blob(*path)) return std::nullopt;
    Row row{std::move(*path), hlc, {}, op->n, op->del};
    // A deletion leaves `h` empty, even if its value carried a hash.
    if (!op->del) {
        // A put without content has nothing to fetch or stage by.
        if (!op->h || !hex64(*op->h)) return std::nullopt;
        row.h = *op->h;
    }
    return row;
}

// A file never seen here counts as changed, so a deletion sets it aside rather than removing it.
bool changed_here(const Local& local) { return local.hash && (!local.seen || local.seen->h != *local.hash); }

// With A last seen and B on disk, a row of A gives `record` (the edit is still to be sent), a row
// of B gives `note`, and a row of C gives `fetch`, with `changed_here` true.
Act decide(const Row& row, const Local& local) {
    if (row.del) {
        if (!local.hash) return Act::forget;
        return changed_here(local) ? Act::conflict_out : Act::remove;
    }
    const bool seen_already = local.seen && local.seen->h == row.h;
    if (!local.hash) return seen_already ? Act::record : Act::fetch;
    if (*local.hash == row.h) return Act::note;
    return seen_already ? Act::record : Act::fetch;
}

std::string view_name(const json& view) {
    if (!view.is_object()) return {};
    const auto it = view.find("name");
    return it != view.end() && it->is_string() ? it->get<std::string>() : std::string();
}

roles::Role view_role(const json& view) {
    if (!view.is_object()) return roles::Role::viewer;
    const auto it = view.find("role");
    if (it == view.end()) return roles::Role::viewer;
    auto role = roles::role_from_json(*it);
    return role ? *role : roles::Role::viewer;
}

std::optional<space::Tier> tier_to_take(const json& view, space::Tier current, bool owners_door,
                                        std::optional<space::Tier> settings_tier) {
    if (!view.is_object()) return std::nullopt;
    const auto it = view.find("tier");
    if (it == view.end() || !it->is_string()) return std::nullopt;
    const auto tier = space::tier_from_json(*it);
    if (!tier || *tier == current) return std::nullopt;
    // An empty `settings_tier` equals no tier, so without one a member's door changes nothing.
    if (!owners_door && settings_tier != *tier) return std::nullopt;
    return *tier;
}

bool is_record_key(std::span<const std::uint8_t, 32> key, std::string_view address) {
    return hail::SigningKey(key).address() == address;
}

bool is_seat_key(std::span<const std::uint8_t, 32> key, const std::optional<std::string>& seat_address) {
    // With no seat address named, no key matches.
    return seat_address && hail::SigningKey(key).address() == *seat_address;
}

}  // namespace tarnwick::daemon::files
