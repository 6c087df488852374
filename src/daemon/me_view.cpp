/*
 * Gathers what is known of the person, this device and the running daemon into one JSON object,
 * made anew on each call. `instance` copies the keeper record, hands that copy to the helpers that
 * need it and fills a sorted map, which `in_key_order` then writes out. The sorting reaches the
 * top level only, so the helpers that build nested objects with fixed keys set them in byte order
 * by hand.
 */
#include "daemon/me_view.hpp"

#include <filesystem>
#include <mutex>
#include <set>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/keeper_settings.hpp"
#include "daemon/spaces/spaces.hpp"
#include "release/tray.hpp"
#include "model/identity_mark.hpp"
#include "model/keeper_device.hpp"
#include "model/pairing_links.hpp"
#include "model/space_folders.hpp"
#include "substrate/keys.hpp"
#include "substrate/publisher.hpp"
#include "substrate/record_error.hpp"
#include "tarnwick/version.hpp"
#include "util/utf8.hpp"
#include "vault/key_source.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_space_key = "space_key/";

// Gives null for a missing text, so the key stays in the view.
ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Paths are shown as text; bytes that are no UTF-8 are replaced, so the
// view always answers.
std::string path_text(const fs::path& path) { return utf8_replace_bad_runs(path.string()); }

// The `error_code` form makes a missing or unreadable log come out as null instead of throwing.
ordered_json log_path(const fs::path& dir) {
    const fs::path log = dir / "tarnwick.log";
    std::error_code ec;
    if (!fs::is_regular_file(log, ec)) return nullptr;
    return path_text(log);
}

}  // namespace

std::uint16_t owner_port(const Daemon& d) { return d.addr().port; }

// Counts in one of two ways. A backup that lists its spaces is compared key by key with the vault;
// one without a list is compared by time, where only a later `created` counts: with `at` 1000,
// spaces made at 900, 1000 and 1001 give `newer` 1.
ordered_json backup_state(Daemon& d, const keeper::Backup& backup) {
    std::uint64_t newer = 0;
    if (!backup.spaces.empty()) {
        // Addresses that may count: own spaces that are neither home nor trial, and replicas. A
        // vault key left over from any other space is thereby passed over.
        std::set<std::string, std::less<>> held;
        for (const auto& own : spaces(d))
            if (!own.record.home && !own.record.trial) held.insert(own.address);
        for (const auto& [folder, record] : space::replicas(d.dir(), d.env())) held.insert(record.replica->address);
        std::vector<std::pair<std::string, SecretBytes>> rows;
        {
            // Held only while the rows are copied; deriving the public keys below needs no lock.
            std::lock_guard lock(d.vault_lock());
            rows = d.vault().rows_but(backup.spaces);
        }
        for (const auto& [name, value] : rows) {
            // The size must be checked before the fixed-size span is made, which would otherwise
            // read past a shorter value.
            if (!name.starts_with(k_space_key) || value.size() != 32) continue;
            const hail::SigningKey key(std::span<const std::uint8_t, 32>(value.view().data(), 32));
            if (held.contains(hail::record::encode_pk(key.public_key()))) ++newer;
        }
    } else {
        for (const auto& [folder, record] : space::all(d.dir(), d.env()))
            if (!record.home && !record.trial && !record.replica && record.created > backup.at) ++newer;
    }
    ordered_json out = ordered_json::object();
    out["at"] = backup.at;
    out["newer"] = newer;
    return out;
}

std::string person_mark(std::string_view did) {
    constexpr std::string_view prefix = "did:dht:";
    // A "did:dht:" identity whose key does not decode falls through to the tail as well.
    if (did.size() >= 8 && did.starts_with(prefix))
        if (auto key = hail::record::decode_pk(did.substr(prefix.size()))) return mark::of_key(key->bytes());
    return mark::tail(did);
}

// With notes for this device, two others that are the person's and one that is not, the count is
// 2, and 3 when the home's computer is added.
std::uint64_t computers(Daemon& d, const keeper::Keeper& record) {
    const std::string here = "did:dht:" + hail::record::encode_pk(device_key(d).public_key());
    std::uint64_t count = 0;
    for (const auto& [did, note] : record.notes)
        if (did != here && record.is_mine(did)) ++count;
    if (home_is_elsewhere(d) && !d.is_device()) ++count;
    return count;
}

// For "/data/accounts/ann" the root is "/data". A path ending in a slash gives null, as its parent
// is then the profile folder itself.
ordered_json update_state(const fs::path& profile) {
    const fs::path parent = profile.parent_path();
    if (parent.empty() || parent.filename() != "accounts") return nullptr;
    const fs::path root = parent.parent_path();
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) return nullptr;
    return ordered_json(release::Tray::load(root).public_view());
}

// Works on one copy, so all the fields belong to the same moment.
ordered_json reach_json(Daemon& d) {
    const Reach reach = d.door_here().reach.copy();
    ordered_json out = ordered_json::object();
    if (reach.door) out["door"] = *reach.door;
    out["lan"] = text_or_null(reach.lan);
    out["mapped"] = text_or_null(reach.mapped);
    out["router"] = reach.router;
    out["seen"] = text_or_null(reach.seen);
    out["v6"] = text_or_null(reach.v6);
    return out;
}

MeView instance(Daemon& d) {
    const keeper::Keeper record = d.keeper();
    const std::vector<Tool> listed = tools(d);
    MeView view;
    view["about"] = keeper::About::this_machine().serialize();
    view["ai_work"] = ai_work(d).serialize();
    view["backup"] = record.backup ? backup_state(d, *record.backup) : ordered_json(nullptr);
    view["browser"] = "Files";
    view["chat_sound"] = d.keeper().chat_sound.value_or(true);
    view["chooser"] = d.chooser.load();
    view["computers"] = computers(d, record);
    ordered_json defaults = ordered_json::object();
    for (const auto& [kind, frame] : record.defaults) defaults[kind] = frame;
    view["defaults"] = std::move(defaults);
    // The bare encoded key, without the "did:dht:" that `computers` puts before it to compare with
    // the notes.
    view["device_did"] = hail::record::encode_pk(device_key(d).public_key());
    const std::string did = d.user_did();
    view["did"] = did;
    view["dir"] = path_text(d.dir());
    view["display"] = record.display.serialize();
    view["key_source"] = vault::lower_name_of(d.key_source.load());
    view["log"] = log_path(d.dir());
    view["mark"] = person_mark(did);
    view["mode"] = record.mode.value_or("system");
    view["off_message"] = "Closed right now. Try again later.";
    view["port"] = owner_port(d);
    view["profile"] = d.profile_name();
    view["public_profile"] = d.keeper().public_profile.value_or(false);
    view["reach"] = reach_json(d);
    view["reflector"] = text_or_null(d.reflector());
    view["reflectors"] = d.reflectors();
    view["relays"] = d.publisher().relays();
    view["removed"] = record.removed ? ordered_json(*record.removed) : ordered_json(nullptr);
    view["stage"] = pairing::stage();
    view["tools"] = tools_json(listed);
    view["unreleased"] = k_unreleased;
    view["update"] = update_state(d.dir());
    // Taken from the steady clock, so setting the wall clock does not move it. Part seconds are
    // cut off: 59.9 seconds show as 59.
    const auto up = d.env().steady_now() - d.started();
    view["uptime_secs"] = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count());
    view["version"] = k_version;
    return view;
}

// Keys may be added to `instance` at any place, since the map sorts them before they are written
// here.
ordered_json in_key_order(const MeView& view) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, value] : view) out[key] = value;
    return out;
}

}  // namespace tarnwick::daemon
