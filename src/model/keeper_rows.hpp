#pragma once
// The keeper rows: the pieces of the person's profile record that travel
// between their devices as plain-JSON rows under `me/` of the home, with
// exact keys (or a plain item name after a fixed prefix). This is the pure
// half: the rows a given record, the two style files and the state of the
// home's rows ask for. Reading the style files and the library, and writing
// what differs, is the daemon's own-rows pass.
//
// Values are compact JSON built so that equal data gives equal text:
// objects built here have their members in ascending byte order at every
// level, while a `Device` and each `Pointer` keep their record's field
// order. The avatar and the style files are their own text, unquoted.
// Plain values and pure functions; any thread.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/keeper.hpp"

namespace tarnwick::me {

inline constexpr std::string_view k_display_row = "me/display";
inline constexpr std::string_view k_avatar_row = "me/avatar";
inline constexpr std::string_view k_tools_row = "me/tools";
inline constexpr std::string_view k_defaults_row = "me/defaults";
inline constexpr std::string_view k_pointers_row = "me/pointers";
inline constexpr std::string_view k_library_row = "me/library";
inline constexpr std::string_view k_setting_prefix = "me/setting/";
inline constexpr std::string_view k_device_prefix = "me/device/";
inline constexpr std::string_view k_hardware_prefix = "me/hardware/";
inline constexpr std::string_view k_prefs_prefix = "me/prefs/";
// The whole-settings row an older writer made; read, never written.
inline constexpr std::string_view k_settings_row = "me/settings";

// The two style files of the profile's "prefs" folder that travel, in the
// order they are read.
inline constexpr std::string_view k_style_files[] = {"os-prefs.css", "frame-prefs.css"};
// The largest style file that travels: the largest value a row may hold.
inline constexpr std::size_t k_style_file_bytes = 65'536;

// What the rows depend on besides the record.
struct KeeperRowsInput {
    // The profile holds the person's identity key: only then are device
    // rows written (or deleted).
    bool identity = false;
    // Another device's "me/settings" row waits to be taken in: no setting
    // row is written or deleted meanwhile.
    bool settings_waiting = false;
    // The style files that read as text, by name; a file missing here gives
    // no row (and its standing row is deleted by the family rule).
    std::map<std::string, std::string, std::less<>> style_files;
};

struct KeeperRows {
    // Exact row keys: a value to stand, or none for a deletion.
    std::map<std::string, std::optional<std::string>> rows;
    // Whole families, prefix to every row that should stand under it. A
    // family absent here is left as it stands.
    std::map<std::string, std::map<std::string, std::string, std::less<>>> families;
};

// The rows `keeper` asks for. A style file longer than
// `k_style_file_bytes` is left out.
KeeperRows keeper_rows(const keeper::Keeper& keeper, const KeeperRowsInput& input);

// The settings of the record as the "me/setting/" rows carry them, by name
// in key order; null for an unset one. `backups` loses its `cap_pct`.
std::map<std::string, std::string> setting_values(const keeper::Keeper& keeper);

}  // namespace tarnwick::me
