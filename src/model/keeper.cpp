/*
 * Turns the person's record into JSON and back, answers questions about identities and machines
 * from it, and changes its rows and pointers in memory. Text passes the strict parser into a JSON
 * value and from there field by field into the struct, the first refusal ending the read; writing
 * runs the other way. The lookups join three members: `devices` tells who is accepted, `notes`
 * what is known of an identity, and `hardware` holds the rows a note points to by id.
 */
#include "model/keeper.hpp"

#include <algorithm>
#include <array>

#include "model/keeper_read.hpp"
#include "substrate/names.hpp"

namespace tarnwick::keeper {
namespace {

// Follows the member order of the struct, since the record may also come as a bare array whose
// values are told apart by position alone.
constexpr std::array<std::string_view, 19> k_keeper_fields = {
    "display",   "devices",     "remote",   "notes",  "hardware", "public_profile", "presence",
    "chat_sound", "ai_work",    "mode",     "mailboxes", "storage_pct", "defaults", "tools",
    "backup",    "backups",     "card_at",  "removed", "pointers"};

// Where a repeated key takes its later entry rather than refusing the record.
constexpr std::array<std::string_view, 3> k_keeper_maps = {"notes", "defaults", "pointers"};

// Notes are keyed by the whole identity while re-keyed rows go by the bare address, so this is put
// on or cut off between the two: `did:dht:abc` and `abc` mean the same machine.
constexpr std::string_view k_did_prefix = "did:dht:";

template <class T>
ordered_json list_of(const std::vector<T>& items) {
    ordered_json out = ordered_json::array();
    for (const T& item : items) out.push_back(item.serialize());
    return out;
}

// The map is walked in key order, so equal records give equal text.
template <class T>
ordered_json map_of(const std::map<std::string, T>& items) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, item] : items) out[key] = item.serialize();
    return out;
}

}  // namespace

Result<Keeper> Keeper::deserialize(std::string_view text) {
    return deserialize(TRY(parse_json_strict(text, k_keeper_maps)));
}

// Fills a local record and hands it out only at the end, so a refusal halfway leaves the caller
// with an error and no half-read keeper.
template <std::same_as<json> J>
Result<Keeper> Keeper::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, detail::voice(), "struct Keeper", k_keeper_fields));
    Keeper k;
    TRY(r.read_with("display", k.display, [](const json& v) { return Display::deserialize(v); }));
    TRY(r.read("devices", k.devices));
    TRY(r.read("remote", k.remote));
    TRY(r.read_with("notes", k.notes, [](const json& v) { return read_notes(v); }));
    TRY(r.read_with("hardware", k.hardware, [](const json& v) { return read_devices(v); }));
    TRY(detail::read_optional(r, "public_profile", k.public_profile));
    TRY(detail::read_optional(r, "presence", k.presence));
    TRY(detail::read_optional(r, "chat_sound", k.chat_sound));
    TRY(r.read_with("ai_work", k.ai_work, [](const json& v) { return AiWork::deserialize(v); }));
    TRY(r.read("mode", k.mode));
    TRY(detail::read_optional(r, "mailboxes", k.mailboxes));
    TRY(detail::read_optional(r, "storage_pct", k.storage_pct));
    TRY(r.read_map("defaults", k.defaults, [&](const json& v) { return r.text(v, "a default frame"); }));
    TRY(detail::read_optional(r, "tools", k.tools));
    TRY(r.read_with("backup", k.backup, [](const json& v) { return Backup::deserialize(v); }));
    TRY(r.read_with("backups", k.backups, [](const json& v) { return backup::Settings::deserialize(v); }));
    TRY(r.read("card_at", k.card_at));
    TRY(detail::read_optional(r, "removed", k.removed));
    TRY(r.read_with("pointers", k.pointers, [](const json& v) { return read_pointers(v); }));
    return k;
}
// The template's body is in this file only; callers elsewhere link against this instantiation.
template Result<Keeper> Keeper::deserialize(const json&);

ordered_json Keeper::serialize() const {
    ordered_json out = ordered_json::object();
    out["display"] = display.serialize();
    out["devices"] = devices;
    out["remote"] = remote;
    out["notes"] = map_of(notes);
    if (!hardware.empty()) out["hardware"] = list_of(hardware);
    // Tests whether the optional is set, not what it holds: a `presence` of false is still written
    // as false, and only an unset one is left out.
    if (public_profile) out["public_profile"] = *public_profile;
    if (presence) out["presence"] = *presence;
    if (chat_sound) out["chat_sound"] = *chat_sound;
    if (ai_work) out["ai_work"] = ai_work->serialize();
    if (mode) out["mode"] = *mode;
    if (mailboxes) out["mailboxes"] = *mailboxes;
    if (storage_pct) out["storage_pct"] = *storage_pct;
    if (!defaults.empty()) out["defaults"] = defaults;
    if (tools) out["tools"] = *tools;
    if (backup) out["backup"] = backup->serialize();
    if (backups) out["backups"] = backups->serialize();
    out["card_at"] = card_at;
    if (removed) out["removed"] = *removed;
    if (!pointers.empty()) out["pointers"] = map_of(pointers);
    return out;
}

std::string Keeper::to_text() const { return to_pretty(serialize()); }

// The note alone is not enough, because notes are also kept of identities that were met but not
// accepted.
bool Keeper::is_mine(std::string_view did) const {
    if (std::find(devices.begin(), devices.end(), did) == devices.end()) return false;
    const auto note = notes.find(std::string(did));
    return note != notes.end() && note->second.mine;
}

// Cannot hold together with `is_mine`, which needs `mine` set in the same note. An accepted
// identity without a note is neither.
bool Keeper::is_shared(std::string_view did) const {
    if (std::find(devices.begin(), devices.end(), did) == devices.end()) return false;
    const auto note = notes.find(std::string(did));
    return note != notes.end() && note->second.about.daemon && !note->second.mine;
}

// Takes the bare address. With a note `did:dht:abc` whose device is `1f2e3d4c`, asking for `abc`
// looks for the row `1f2e3d4c`; without such a note it looks for a row `abc`.
std::optional<std::string> Keeper::device_named(std::string_view key) const {
    std::string wanted(key);
    const auto note = notes.find(std::string(k_did_prefix) + std::string(key));
    if (note != notes.end() && note->second.device) wanted = *note->second.device;
    for (const Device& row : hardware)
        if (row.id == wanted) return row.name;
    return std::nullopt;
}

bool Keeper::name_hardware_by_key(std::optional<std::string_view> key) {
    // Copies, gathered before anything is changed: the second half rewrites the very `note.device`
    // values these are taken from.
    std::vector<std::pair<std::string, std::string>> renames;  // (old id, new id)
    for (const auto& [did, note] : notes)
        if (note.about.daemon && did.starts_with(k_did_prefix) && note.device)
            renames.emplace_back(*note.device, did.substr(k_did_prefix.size()));
    if (key) {
        // This computer's address comes from the caller and not from a note, so its row is found
        // by the flag.
        const auto primary = std::find_if(hardware.begin(), hardware.end(), [](const Device& d) { return d.primary; });
        if (primary != hardware.end()) renames.emplace_back(primary->id, std::string(*key));
    }
    const auto has_row = [&](const std::string& id) {
        return std::any_of(hardware.begin(), hardware.end(), [&](const Device& d) { return d.id == id; });
    };
    bool changed = false;
    for (const auto& [from, to] : renames) {
        // Ids must stay unique, so a rename onto an id that already has a row is dropped. A row
        // that already carries its address gives `from == to` and does not count as a change.
        if (from == to || hardware.empty() || has_row(to) || !has_row(from)) continue;
        for (Device& row : hardware)
            if (row.id == from) row.id = to;
        // Any note may point to the row, not just the daemon's own; one left on the old id would
        // no longer lead `device_named` to it.
        for (auto& [did, note] : notes)
            if (note.device == from) note.device = to;
        changed = true;
    }
    return changed;
}

// Both checks run before the map is touched, the name first, so `target` is not asked about a
// pointer whose name is refused. The rules are applied to the folded name, the same text that
// becomes the key.
Result<std::string> Keeper::set_pointer(std::string_view name, Pointer pointer, const PointerCheck& target) {
    std::string folded = hail::person::fold_name(name);
    if (auto problem = hail::person::name_problem(folded)) return fail(ErrorKind::invalid, std::move(*problem));
    TRY(target(pointer));
    pointers.insert_or_assign(folded, std::move(pointer));
    return folded;
}

}  // namespace tarnwick::keeper
