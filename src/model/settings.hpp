#pragma once
// A space's shared settings as `settings/*` rows: the check every settings
// value must pass before it is written (by the owner, or through the door's
// row-write verb) and when it is read back from rows another device wrote,
// and the settings those rows give (`Settings`), which `Space::take_settings`
// applies to the record. Also three small text rules around sessions and
// frames: the frame id, the 600-character cut and the id of a kept layout.
//
// Every check answers with one plain sentence for the person, which the
// door and the owner API pass on unchanged. Pure functions; no state.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/space.hpp"
#include "util/result.hpp"

namespace tarnwick::space {

inline constexpr std::string_view k_setting_name = "settings/name";
inline constexpr std::string_view k_setting_description = "settings/description";
inline constexpr std::string_view k_setting_hours = "settings/hours";
inline constexpr std::string_view k_setting_tier = "settings/tier";
inline constexpr std::string_view k_setting_color = "settings/color";
inline constexpr std::string_view k_setting_image = "settings/image";
inline constexpr std::string_view k_setting_media = "settings/media";
inline constexpr std::string_view k_setting_renderer = "settings/renderer";
inline constexpr std::string_view k_setting_kept_layout = "settings/kept_layout";
inline constexpr std::string_view k_place_rows = "settings/place/";

// The rows `settings_in` reads, in the order of `Settings`.
inline constexpr std::array<std::string_view, 9> k_setting_rows = {
    k_setting_name,  k_setting_description, k_setting_hours,    k_setting_tier,       k_setting_color,
    k_setting_image, k_setting_media,       k_setting_renderer, k_setting_kept_layout};

// The settings a space's rows give; a field is absent when its row is
// missing, deleted or fails its check.
struct Settings {
    std::optional<std::string> name{};
    std::optional<std::string> description{};
    std::optional<std::string> hours{};
    std::optional<Tier> tier{};
    std::optional<std::string> color{};
    std::optional<std::string> image{};
    std::optional<std::vector<std::string>> media{};
    std::optional<std::string> renderer{};
    std::optional<std::string> kept_layout{};

    // Sets the field of one of `k_setting_rows` from its row's value when
    // the value passes its check; a failing value, or any other key,
    // changes nothing.
    void take(std::string_view key, std::string_view value);

    bool operator==(const Settings&) const = default;
};

// Success, or the sentence of the key's rule; a key without a rule takes
// any value.
Result<void> check_setting(std::string_view key, std::string_view value);
// A "settings/place/frame/<id>" or "settings/place/file/<path>" row: a JSON
// object of at most 2048 bytes whose known members have their types.
Result<void> check_place(std::string_view key, std::string_view value);
// The compact JSON text of a list of distinct "camera" and "microphone".
Result<void> check_media(std::string_view value);
// Empty, or a JPEG picture in unpadded base64url of at most 65536 bytes.
Result<void> check_image(std::string_view value);
// 1 to 64 bytes of a-z, 0-9 and "_".
Result<void> check_frame_id(std::string_view id);

// Texts copied into session rows are cut to this many characters.
inline constexpr std::size_t k_said_chars = 600;
// The first 600 characters of a text.
std::string said(std::string_view text);

// The layout id of a kept layout's folder path: "l_" and at most 60
// characters of the safe folder name of its last name; "" for "".
std::string layout_id_of(std::string_view path);

}  // namespace tarnwick::space
