// The writing pass's rows for named keys, the person's spaces and the
// vault's secrets: what the person's other devices need to hold the same
// keys and join the same spaces.

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/keys_read.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/space_folders.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_key_rows = "me/apikey/";
constexpr std::string_view k_space_rows = "me/space/";
constexpr std::string_view k_left_rows = "me/left/";

// The plaintext a sealed row opens to, byte for byte; none when it does not.
std::optional<std::string> opened_text(const hail::CapabilityKey& key, std::string_view row_key,
                                       std::string_view value) {
    const auto sealed = base64url_decode(value);
    if (!sealed) return std::nullopt;
    auto plain = key.open(*sealed, as_bytes(row_key));
    if (!plain) return std::nullopt;
    return std::string(as_text(*plain));
}

const std::optional<std::string>* standing_value(const PassRows& rows, std::string_view key) {
    const auto found = rows.existing_map.find(key);
    if (found == rows.existing_map.end() || !found->second) return nullptr;
    return &found->second;
}

// The addresses the "me/left/" acts name, whoever wrote them.
std::set<std::string, std::less<>> left_set(const PassRows& rows, const hail::CapabilityKey& key) {
    std::set<std::string, std::less<>> out;
    for (const StandingRow& row : rows.existing) {
        if (!row.key.starts_with(k_left_rows) || !row.value) continue;
        const auto act = me::open_act(key, row.key, *row.value);
        if (!act) continue;
        if (const auto address = act->find("address"); address != act->end() && address->is_string())
            out.insert(address->get<std::string>());
    }
    return out;
}

Result<void> key_rows(Daemon& d, const hail::CapabilityKey& key, PassRows& rows) {
    Result<keys::KeyMap> map = [&] {
        std::lock_guard lock(d.vault_lock());
        return keys::map_of(d.vault());
    }();
    if (!map) return std::unexpected(map.error());
    std::map<std::string, std::string, std::less<>> family;
    for (const auto& [name, row] : *map)
        family.emplace(me::sealed_row(k_key_rows, key, name), to_compact(json(keys::write_me_row(name, row))));
    rows.want_family(k_key_rows, family);
    return {};
}

// The chat's people from the standing row, when the record lost them and
// the row is of the same chat.
std::vector<std::string> people_from_row(const PassRows& rows, const hail::CapabilityKey& key,
                                         const std::string& row_key, const std::string& chat) {
    const auto* value = standing_value(rows, row_key);
    if (!value) return {};
    const auto opened = me::open_value(key, row_key, **value);
    if (!opened || !opened->is_object()) return {};
    const auto found_chat = opened->find("chat");
    if (found_chat == opened->end() || !found_chat->is_string() || found_chat->get<std::string>() != chat) return {};
    const auto with = opened->find("with");
    if (with == opened->end() || !with->is_array() || with->empty()) return {};
    std::vector<std::string> out;
    for (const json& one : *with) {
        if (!one.is_string()) return {};
        out.push_back(one.get<std::string>());
    }
    return out;
}

void want_space(Daemon& d, const hail::CapabilityKey& key, PassRows& rows, const std::string& address,
                const space::Space& record) {
    if (record.home || record.trial) return;
    auto link = link_fragment(d, address);
    if (!link) return;  // its standing row stays as it is
    const std::string row_key = me::sealed_row(k_space_rows, key, address);
    json value = json::object();
    value["address"] = address;
    value["link"] = std::move(*link);
    value["name"] = record.name;
    if (record.chat) {
        std::vector<std::string> with = record.with;
        if (with.empty()) {
            with = people_from_row(rows, key, row_key, *record.chat);
            if (!with.empty()) {
                auto saved = edit_space(d, address, [&](space::Space& r) {
                    if (r.with == with) return false;
                    r.with = with;
                    return true;
                });
                if (!saved) diag("me", address + ": the chat's people: " + saved.error().message);
            }
        }
        value["chat"] = *record.chat;
        value["with"] = with;
    }
    rows.want(row_key, to_compact(value));
}

void space_rows(Daemon& d, const hail::CapabilityKey& key, PassRows& rows) {
    const auto left = left_set(rows, key);
    for (const OwnSpace& own : spaces(d))
        if (!left.contains(own.address)) want_space(d, key, rows, own.address, own.record);
    for (const auto& [folder, record] : space::replicas(d.dir(), d.env())) {
        if (!record.replica || left.contains(record.replica->address)) continue;
        want_space(d, key, rows, record.replica->address, record);
    }
    // A space left on any device loses the row this device wrote for it.
    for (const StandingRow& row : rows.existing) {
        if (!row.key.starts_with(k_space_rows) || !row.value || !rows.own.contains(row.key)) continue;
        const auto plain = opened_text(key, row.key, *row.value);
        if (!plain) continue;
        const auto address = me::address_in(*plain);
        if (address && left.contains(*address)) rows.want(row.key, std::nullopt);
    }
}

// Seals the wanted key and space rows; a plaintext that stands already
// keeps its standing text, so an unchanged pass writes nothing.
Result<void> seal_rows(Daemon& d, const hail::CapabilityKey& key, PassRows& rows, SpaceTexts& computed) {
    const SpaceTexts last = d.own_rows().space_computed.copy();
    for (auto& [row_key, wanted] : rows.wanted) {
        if (!wanted) continue;
        const bool space = row_key.starts_with(k_space_rows);
        if (!space && !row_key.starts_with(k_key_rows)) continue;
        const std::string plain = *wanted;
        const bool eligible = space && !rows.unapplied.contains(row_key);
        if (eligible) computed[row_key] = plain;
        const auto* standing = standing_value(rows, row_key);
        if (standing) {
            if (opened_text(key, row_key, **standing) == plain) {
                wanted = **standing;
                continue;
            }
            // Another device wrote it while this device's view stayed the
            // one it last wrote: that row stays.
            const auto seen = last.find(row_key);
            if (eligible && !rows.own.contains(row_key) && seen != last.end() && seen->second == plain) {
                wanted = **standing;
                continue;
            }
        }
        wanted = TRY(me::seal_value(key, row_key, plain));
    }
    return {};
}

}  // namespace

Result<void> key_and_space_steps(Daemon& d, std::string_view home, PassRows& rows, SpaceTexts& computed) {
    const auto key = TRY(me_key_for_pass(d, home));
    if (!key) return {};  // a copy the key has not reached: nothing can be sealed or named here
    TRY(key_rows(d, *key, rows));
    space_rows(d, *key, rows);
    return seal_rows(d, *key, rows, computed);
}

Result<void> secret_step(Daemon& d, PassRows& rows) {
    const std::string user = d.user_did();
    const auto at = user.find("did:dht:");
    const std::string person = at == std::string::npos ? std::string() : user.substr(at + 8);
    const auto identity = identity_key(d);
    const auto trial_space = trial(d);
    std::vector<std::pair<std::string, SecretBytes>> kept;
    {
        std::lock_guard lock(d.vault_lock());
        for (auto& [name, bytes] : d.vault().rows_but({})) {
            if (!me::secret_slot(name)) continue;
            if (trial_space && trial_slot(name, trial_space->address, trial_space->record.index)) continue;
            kept.emplace_back(std::move(name), std::move(bytes));
        }
    }
    for (const auto& [name, bytes] : kept) {
        std::string row_key = std::string(me::k_secret_prefix) + name;
        if (const auto* standing = standing_value(rows, row_key)) {
            // Without the identity this device cannot tell; the row stays.
            if (!identity) continue;
            const auto opened = me::open_secret(*identity, row_key, **standing);
            if (opened && std::ranges::equal(opened->view(), bytes.view())) continue;
        }
        auto sealed = hail::delegation::seal_to(person, bytes.view(), as_bytes(row_key));
        if (!sealed) return std::unexpected(Error(sealed.error()));
        rows.want(std::move(row_key), base64url_encode(*sealed));
    }
    return {};
}

void keep_space_texts(Daemon& d, const SpaceTexts& computed) {
    d.own_rows().space_computed.with([&](SpaceTexts& kept) {
        for (const auto& [key, text] : computed) kept[key] = text;
    });
}

}  // namespace tarnwick::daemon
