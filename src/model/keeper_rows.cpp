/*
 * Builds the rows that a profile record asks for, as text in memory. `keeper_rows` starts from an
 * empty result and adds the display, the device families, the single-value rows, the settings and
 * the style files in turn, with the input able to hold back devices and settings. A prefix entered
 * in `families` claims every row under it, so creating a family matters even when it stays empty.
 */
#include "model/keeper_rows.hpp"

#include <algorithm>

#include "util/json.hpp"

namespace tarnwick::me {
namespace {

json optional_json(const auto& value) {
    if (!value) return nullptr;
    return json(*value);
}

// Going through `json` sorts the members, where `serialize` alone would keep the record's order.
json optional_record(const auto& value) {
    if (!value) return nullptr;
    return json(value->serialize());
}

void add_display(const keeper::Keeper& keeper, KeeperRows& out) {
    json display = json(keeper.display.serialize());
    std::string avatar;
    if (const auto it = display.find("avatar"); it != display.end() && it->is_string())
        avatar = it->get<std::string>();
    // The picture travels as a row of its own, so the display row carries an empty `avatar`
    // whether or not there is one.
    display["avatar"] = "";
    out.rows.emplace(k_display_row, to_compact(display));
    if (!avatar.empty()) out.rows.emplace(k_avatar_row, std::move(avatar));
}

void add_devices(const keeper::Keeper& keeper, KeeperRows& out) {
    // `operator[]` creates the family even when there are no devices, and an empty family says
    // that no row should stand under the prefix.
    auto& devices = out.families[std::string(k_device_prefix)];
    for (const auto& did : keeper.devices) {
        json value = json::object();
        const auto note = keeper.notes.find(did);
        value["note"] = note == keeper.notes.end() ? json(nullptr) : json(note->second.serialize());
        value["remote"] = std::ranges::find(keeper.remote, did) != keeper.remote.end();
        devices[std::string(k_device_prefix) + did] = to_compact(value);
    }
    auto& hardware = out.families[std::string(k_hardware_prefix)];
    for (const auto& device : keeper.hardware)
        hardware[std::string(k_hardware_prefix) + device.id] = to_compact(device.serialize());
}

}  // namespace

std::map<std::string, std::string> setting_values(const keeper::Keeper& keeper) {
    json backups = optional_record(keeper.backups);
    // An unset record is JSON null here, on which `erase` would throw.
    if (backups.is_object()) backups.erase("cap_pct");
    const json settings = {
        {"public_profile", optional_json(keeper.public_profile)},
        {"presence", optional_json(keeper.presence)},
        {"backups", backups},
        {"chat_sound", optional_json(keeper.chat_sound)},
        {"mode", optional_json(keeper.mode)},
        {"mailboxes", optional_json(keeper.mailboxes)},
        {"ai_work", optional_record(keeper.ai_work)},
        {"backup", optional_record(keeper.backup)},
    };
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : settings.items()) out.emplace(name, to_compact(value));
    return out;
}

KeeperRows keeper_rows(const keeper::Keeper& keeper, const KeeperRowsInput& input) {
    KeeperRows out;
    add_display(keeper, out);
    if (input.identity) add_devices(keeper, out);
    if (keeper.tools) out.rows.emplace(k_tools_row, to_compact(json(*keeper.tools)));
    out.rows.emplace(k_defaults_row, to_compact(json(keeper.defaults)));

    // An ordered object keeps each pointer's fields as written, `space` first; a plain `json`
    // would sort `description` to the front.
    ordered_json pointers = ordered_json::object();
    for (const auto& [name, pointer] : keeper.pointers) pointers[name] = pointer.serialize();
    out.rows.emplace(k_pointers_row, to_compact(pointers));

    if (!input.settings_waiting) {
        for (auto& [name, value] : setting_values(keeper)) {
            auto key = std::string(k_setting_prefix) + name;
            // Only an unset setting gives this bare text; a string setting that spells null would
            // carry its quotes.
            if (value == "null")
                out.rows.emplace(std::move(key), std::nullopt);
            else
                out.rows.emplace(std::move(key), std::move(value));
        }
    }

    auto& prefs = out.families[std::string(k_prefs_prefix)];
    for (const auto name : k_style_files) {
        const auto file = input.style_files.find(std::string(name));
        // A file of 65'536 bytes still travels, one of 65'537 does not. Skipping leaves its key
        // out of the family, so a row already standing for it goes too.
        if (file == input.style_files.end() || file->second.size() > k_style_file_bytes) continue;
        prefs[std::string(k_prefs_prefix) + std::string(name)] = file->second;
    }
    return out;
}

}  // namespace tarnwick::me
