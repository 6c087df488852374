// Sealed own rows written, read and pruned in the home's row log.

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

struct Winner {
    std::string key;
    std::string value;
    std::uint64_t hlc = 0;
};

// The winners holding a value under the prefix, oldest hlc first and in key
// order among equals; the store's lock is held only while they are copied.
std::vector<Winner> winners(Daemon& d, std::string_view home, std::string_view prefix) {
    std::vector<Winner> out;
    with_row_log(d, home, [&](const store::Store& rows) {
        for (const store::OpRef& op : rows.latest(prefix))
            if (op.value) out.push_back(Winner{std::string(op.key), std::string(*op.value), op.hlc});
    });
    std::stable_sort(out.begin(), out.end(), [](const Winner& a, const Winner& b) { return a.hlc < b.hlc; });
    return out;
}

std::uint64_t at_of(const json& item) {
    const auto found = item.find("at");
    if (found == item.end() || !found->is_number_integer()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    const auto at = found->get<std::int64_t>();
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

}  // namespace

Result<void> me_write_text(Daemon& d, std::string_view row_key, std::optional<std::string_view> json_text) {
    const hail::CapabilityKey key = TRY(home_key_to_write(d));
    const auto home = home_address(d);
    if (!home) return fail(ErrorKind::not_found, "no home here yet");
    std::optional<std::string> sealed;
    if (json_text) sealed = TRY(me::seal_value(key, row_key, *json_text));
    return write_row_as(d, *home, row_key, sealed, std::nullopt);
}

Result<void> me_write(Daemon& d, std::string_view row_key, const std::optional<json>& value) {
    if (!value) return me_write_text(d, row_key, std::nullopt);
    return me_write_text(d, row_key, to_compact(*value));
}

Result<void> me_put(Daemon& d, std::string_view prefix, std::string_view id, const std::optional<json>& value) {
    const hail::CapabilityKey key = TRY(home_key_to_write(d));
    return me_write(d, me::sealed_row(prefix, key, id), value);
}

std::vector<MeRow> me_rows(Daemon& d, std::string_view prefix) {
    const auto home = home_address(d);
    if (!home) return {};
    const auto key = me_key(d, *home);
    if (!key) return {};
    std::vector<MeRow> out;
    for (const Winner& row : winners(d, *home, prefix))
        if (auto value = me::open_value(*key, row.key, row.value)) out.push_back(MeRow{row.key, std::move(*value)});
    return out;
}

std::vector<json> me_entries(Daemon& d, std::string_view prefix) {
    std::vector<json> out;
    for (MeRow& row : me_rows(d, prefix)) out.push_back(std::move(row.value));
    return out;
}

std::size_t me_prune(Daemon& d, std::string_view prefix, std::string_view id_member, std::uint64_t age,
                     std::uint64_t now) {
    std::size_t removed = 0;
    for (const MeRow& row : me_rows(d, prefix)) {
        const auto id = row.value.find(id_member);
        if (id == row.value.end() || !id->is_string()) continue;
        const std::uint64_t at = at_of(row.value);
        if (at > now || now - at < age) continue;  // at + age > now, without the overflow
        // The key the row stands under, not one hashed again from the id
        // member: an item whose member disagrees is still removed.
        if (auto done = me_write(d, row.key, std::nullopt); !done)
            diag("me", std::string(prefix) + ": " + done.error().message);
        else
            ++removed;
    }
    return removed;
}

bool row_stands(Daemon& d, std::string_view space, std::string_view row_key) {
    bool stands = false;
    with_row_log(d, space, [&](const store::Store& rows) {
        for (const store::OpRef& op : rows.latest(row_key))
            if (op.key == row_key && op.value) stands = true;
    });
    return stands;
}

std::optional<SecretBytes> take_secret(vault::Vault& vault, const hail::SigningKey& identity,
                                       std::string_view row_key, std::string_view value) {
    if (!row_key.starts_with(me::k_secret_prefix)) return std::nullopt;
    auto secret = me::open_secret(identity, row_key, value);
    if (!secret) return std::nullopt;
    const std::string name(row_key.substr(me::k_secret_prefix.size()));
    if (auto kept = vault.put(name, secret->view()); !kept) diag("me", name + ": " + kept.error().message);
    if (name.starts_with("space_key/") && secret->size() == 32) {
        const hail::SigningKey space_key(std::span<const std::uint8_t, 32>(secret->data(), 32));
        (void)vault.put("record_key/" + space_key.address(), secret->view());
    }
    return secret;
}

}  // namespace tarnwick::daemon
