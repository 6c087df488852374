// The keeper rows other devices of the person wrote, taken into this
// device's profile record, its style files and the removal notice.

#include <cstdio>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/keeper_rows.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::array<std::string_view, 10> k_keeper_rows = {
    "me/display", "me/avatar", "me/device/", "me/hardware/", "me/tools",
    "me/defaults", "me/pointers", "me/setting/", "me/settings", "me/devices"};

constexpr std::array<std::string_view, 2> k_style_rows = {"os-prefs.css", "frame-prefs.css"};

std::uint64_t seconds_now(Daemon& d) { return d.env().now_ms() / 1000; }

std::optional<json> parsed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = parse_json(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

template <class F>
void rows_under(const RowTexts& rows, std::string_view prefix, F&& f) {
    for (auto at = rows.lower_bound(prefix); at != rows.end() && at->first.starts_with(prefix); ++at)
        f(std::string_view(at->first).substr(prefix.size()), at->second);
}

const std::optional<std::string>* value_at(const RowTexts& rows, std::string_view key) {
    const auto found = rows.find(key);
    if (found == rows.end() || !found->second) return nullptr;
    return &found->second;
}

void take_removal(Daemon& d, std::string_view home, const RowTexts& rows) {
    if (d.keeper().removed) return;
    const std::string key = "me/removed/" + device_key(d).address();
    const auto* value = value_at(rows, key);
    if (!value) return;
    auto notice = parse_json(**value);
    if (!notice || !notice->is_object()) return;
    const std::uint64_t now = seconds_now(d);
    (*notice)["acknowledged"] = now;
    if (auto said = write_row_as(d, home, key, to_compact(*notice), std::nullopt); !said) {
        diag("me", "saying it knows it was removed: " + said.error().message);
        return;
    }
    static constexpr std::string_view k_line = "this computer was removed from the person's devices; nothing on it is deleted\n";
    std::fwrite(k_line.data(), 1, k_line.size(), stderr);
    std::fflush(stderr);
    if (auto saved = edit_keeper(d, [&](keeper::Keeper& k) { k.removed = now; }); !saved)
        diag("me", "the keeper file: " + saved.error().message);
    tell_changed(d, "me", std::nullopt);
}

// The newest "me/avatar" of the home, whoever wrote it.
std::string standing_avatar(Daemon& d, std::string_view home) {
    std::string out;
    with_row_log(d, home, [&](const store::Store& log) {
        for (const store::OpRef& op : log.latest("me/avatar"))
            if (op.key == "me/avatar" && op.value) out = std::string(*op.value);
    });
    return out;
}

struct Flags {
    bool changed = false;
    bool display = false;
};

void take_display(keeper::Keeper& k, const RowTexts& rows, const std::string& avatar, std::uint64_t now, Flags& flags) {
    const auto value = parsed(rows.contains("me/display") ? rows.at("me/display") : std::nullopt);
    if (!value) return;
    auto display = keeper::Display::deserialize(*value);
    if (!display) return;
    display->avatar = avatar;  // an avatar travels only with the display row that follows it
    if (*display == k.display) return;
    k.display = std::move(*display);
    k.card_at = std::max(k.card_at + 1, now);
    flags.changed = flags.display = true;
}

void take_devices(keeper::Keeper& k, const RowTexts& rows, Flags& flags) {
    rows_under(rows, "me/device/", [&](std::string_view did_view, const std::optional<std::string>& text) {
        const std::string did(did_view);
        if (!text) {
            const bool known = std::ranges::find(k.devices, did) != k.devices.end() || k.notes.contains(did);
            if (!known) return;
            std::erase(k.devices, did);
            std::erase(k.remote, did);
            k.notes.erase(did);
            flags.changed = true;
            return;
        }
        const auto value = parsed(text);
        if (!value) return;
        if (std::ranges::find(k.devices, did) == k.devices.end()) {
            k.devices.push_back(did);
            flags.changed = true;
        }
        const bool remote = value->is_object() && value->contains("remote") && value->at("remote") == true;
        const bool listed = std::ranges::find(k.remote, did) != k.remote.end();
        if (remote && !listed) {
            k.remote.push_back(did);
            flags.changed = true;
        } else if (!remote && listed) {
            std::erase(k.remote, did);
            flags.changed = true;
        }
        if (!value->is_object() || !value->contains("note")) return;
        auto note = keeper::Note::deserialize(value->at("note"));
        if (!note) return;
        const auto stored = k.notes.find(did);
        if (stored != k.notes.end()) {
            note->first_seen = stored->second.first_seen;
            note->last_seen = stored->second.last_seen;
            if (stored->second == *note) return;
        }
        k.notes[did] = std::move(*note);
        flags.changed = true;
    });
}

void take_hardware(keeper::Keeper& k, const RowTexts& rows, Flags& flags) {
    rows_under(rows, "me/hardware/", [&](std::string_view id, const std::optional<std::string>& text) {
        const auto same_id = [&](const keeper::Device& device) { return device.id == id; };
        if (!text) {
            if (std::erase_if(k.hardware, same_id) > 0) flags.changed = true;
            return;
        }
        const auto value = parsed(text);
        if (!value) return;
        auto device = keeper::Device::deserialize(*value);
        if (!device) return;
        const auto stood = std::ranges::find_if(k.hardware, same_id);
        if (stood != k.hardware.end() && *stood == *device) return;
        std::erase_if(k.hardware, same_id);
        k.hardware.push_back(std::move(*device));
        flags.changed = true;
    });
}

// An older writer's whole device list adds what has no row of its own yet.
void take_whole_devices(keeper::Keeper& k, const RowTexts& rows, const std::set<std::string, std::less<>>& keys,
                        Flags& flags) {
    const auto* text = value_at(rows, "me/devices");
    if (!text) return;
    const auto value = parsed(*text);
    if (!value || !value->is_object()) return;
    const json notes = value->contains("notes") && value->at("notes").is_object() ? value->at("notes") : json::object();
    if (value->contains("devices") && value->at("devices").is_array()) {
        for (const json& one : value->at("devices")) {
            if (!one.is_string()) continue;
            const std::string did = one.get<std::string>();
            if (keys.contains("me/device/" + did) || std::ranges::find(k.devices, did) != k.devices.end()) continue;
            if (notes.contains(did) && !k.notes.contains(did))
                if (auto note = keeper::Note::deserialize(notes.at(did))) k.notes[did] = std::move(*note);
            k.devices.push_back(did);
            flags.changed = true;
        }
    }
    if (value->contains("hardware") && value->at("hardware").is_array()) {
        for (const json& one : value->at("hardware")) {
            auto device = keeper::Device::deserialize(one);
            if (!device || keys.contains("me/hardware/" + device->id)) continue;
            if (std::ranges::any_of(k.hardware, [&](const keeper::Device& h) { return h.id == device->id; })) continue;
            k.hardware.push_back(std::move(*device));
            flags.changed = true;
        }
    }
}

void take_plain(keeper::Keeper& k, const RowTexts& rows, Flags& flags) {
    if (const auto value = parsed(rows.contains("me/tools") ? rows.at("me/tools") : std::nullopt);
        value && value->is_array() && std::ranges::all_of(*value, [](const json& t) { return t.is_string(); })) {
        auto tools = value->get<std::vector<std::string>>();
        if (k.tools != tools) {
            k.tools = std::move(tools);
            flags.changed = true;
        }
    }
    const auto text_map = [](const json& value) -> std::optional<std::map<std::string, std::string>> {
        if (!value.is_object()) return std::nullopt;
        for (const auto& [name, one] : value.items())
            if (!one.is_string()) return std::nullopt;
        return value.get<std::map<std::string, std::string>>();
    };
    if (const auto value = parsed(rows.contains("me/defaults") ? rows.at("me/defaults") : std::nullopt)) {
        if (auto defaults = text_map(*value); defaults && *defaults != k.defaults) {
            k.defaults = std::move(*defaults);
            flags.changed = true;
        }
    }
    if (const auto value = parsed(rows.contains("me/pointers") ? rows.at("me/pointers") : std::nullopt);
        value && value->is_object()) {
        std::map<std::string, keeper::Pointer> pointers;
        for (const auto& [name, one] : value->items()) {
            auto pointer = keeper::Pointer::deserialize(one);
            if (!pointer) return;
            pointers.emplace(name, std::move(*pointer));
        }
        if (pointers != k.pointers) {
            k.pointers = std::move(pointers);
            flags.changed = true;
        }
    }
}

void take_settings(keeper::Keeper& k, const RowTexts& rows, const std::set<std::string, std::less<>>& keys,
                   Flags& flags) {
    std::vector<std::pair<std::string, json>> pairs;
    if (const auto whole = parsed(rows.contains("me/settings") ? rows.at("me/settings") : std::nullopt);
        whole && whole->is_object())
        for (const auto& [name, value] : whole->items())
            if (!keys.contains("me/setting/" + name)) pairs.emplace_back(name, value);
    rows_under(rows, "me/setting/", [&](std::string_view name, const std::optional<std::string>& text) {
        pairs.emplace_back(std::string(name), parsed(text).value_or(json(nullptr)));
    });
    for (const auto& [name, value] : pairs)
        if (me::take_setting(k, name, value)) flags.changed = true;
}

void refresh(Daemon& d, const Flags& flags) {
    if (flags.display) d.clear_own_card();
    if (!flags.changed) return;
    // Only the person's own spaces take the device list as their owners:
    // in a copy of someone else's space the owner is that person.
    const auto owners = owner_dids(d);
    for (const auto& live : live_spaces(d)) {
        const bool own = live->space.read([](const space::Space& r) { return !r.replica.has_value(); });
        if (own) live->access->owners.set(owners);
    }
    for (const std::string_view topic : {"devices", "display", "defaults", "tools", "pointers"})
        tell_changed(d, topic, std::nullopt);
}

void take_style_files(Daemon& d, const RowTexts& rows) {
    for (const std::string_view name : k_style_rows) {
        const auto found = rows.find("me/prefs/" + std::string(name));
        if (found == rows.end()) continue;
        const std::filesystem::path file = d.dir() / "prefs" / std::string(name);
        if (!found->second) {
            std::error_code failed;
            std::filesystem::remove(file, failed);
            if (failed) diag("me", file.string() + ": " + failed.message());
            continue;
        }
        if (auto text = read_file(file, d.env()); text && *text == *found->second) continue;
        // Written beside and renamed over, so no reader sees half a file.
        WriteOptions options;
        options.mode = 0666;
        if (auto written = write_whole(file, *found->second, options); !written)
            diag("me", file.string() + ": " + written.error().message);
    }
}

}  // namespace

bool take_keeper_rows(Daemon& d, std::string_view home, const RowTexts& rows,
                      const std::set<std::string, std::less<>>& keys) {
    take_removal(d, home, rows);
    // No row of the record among them: the record is neither read nor saved.
    if (!std::ranges::any_of(rows, [](const auto& row) { return keeper_row(row.first); })) {
        take_style_files(d, rows);
        return true;
    }
    const std::string avatar = rows.contains("me/display") ? standing_avatar(d, home) : std::string();
    const std::uint64_t now = seconds_now(d);
    Flags flags;
    auto saved = edit_keeper_quietly(d, [&](keeper::Keeper& k) {
        take_display(k, rows, avatar, now, flags);
        take_devices(k, rows, flags);
        take_hardware(k, rows, flags);
        take_whole_devices(k, rows, keys, flags);
        take_plain(k, rows, flags);
        take_settings(k, rows, keys, flags);
    });
    if (!saved) diag("me", "the keeper file: " + saved.error().message);
    else refresh(d, flags);
    take_style_files(d, rows);
    return saved.has_value();
}

bool keeper_row(std::string_view row_key) {
    for (const std::string_view prefix : k_keeper_rows)
        if (row_key.starts_with(prefix)) return true;
    return false;
}

}  // namespace tarnwick::daemon
