/*
 * Decides whether a settings row's text is acceptable, and moves accepted values into a space's
 * record and back out as rows. `check_setting` picks a rule by key, and the first rule broken
 * supplies the refusal sentence. `Settings::take` runs that same check before it fills a field,
 * while `Space::take_settings` checks nothing itself and relies on its fields having been filled
 * that way. An absent field leaves the record as it was, and a present but empty one overwrites
 * it.
 */
#include "model/settings.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "model/folder_names.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::space {
namespace {

// Limits ending in `_chars` count UTF-8 characters and those ending in `_bytes` count raw bytes,
// so accented text uses up a byte limit sooner. Several refusal sentences below repeat these
// numbers in words and must change with them.
constexpr std::size_t k_hours_chars = 200;
constexpr std::size_t k_description_chars = 600;
constexpr std::size_t k_color_bytes = 64;
constexpr std::size_t k_kept_layout_bytes = 400;
constexpr std::size_t k_place_bytes = 2048;
constexpr std::size_t k_label_chars = 200;
constexpr std::size_t k_image_bytes = 65536;
constexpr std::size_t k_frame_id_bytes = 64;
constexpr std::size_t k_layout_id_chars = 60;
constexpr std::string_view k_media_words[] = {"camera", "microphone"};
constexpr std::string_view k_place_numbers[] = {"d", "h", "rot", "w", "x", "y", "z"};

Result<void> refuse(std::string sentence) { return fail(ErrorKind::invalid, std::move(sentence)); }

// Whether a text holds a control character, or bytes that are no text.
bool has_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        const std::size_t length = utf8_sequence(text, at, c);
        // A length of 0 must return here, since adding it to `at` would loop forever.
        if (length == 0 || is_control(c)) return true;
        at += length;
    }
    return false;
}

// A colour channel "c1" to "c12": the number read as an unsigned 8-bit
// decimal, with one leading "+" and leading zeros allowed.
bool is_channel(std::string_view text) {
    if (!text.starts_with('c')) return false;
    text.remove_prefix(1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Stopping above 255 inside the loop keeps a long run of digits from overflowing `value`.
        // "c007" gives 7 and passes, "c300" stops here, and "c0" fails the range test below.
        if (value > 255) return false;
    }
    return value >= 1 && value <= 12;
}

Result<void> check_place_member(const std::string& key, const json& value) {
    if (std::ranges::find(k_place_numbers, key) != std::end(k_place_numbers)) {
        // Integers are always finite, so only floating-point values need the `isfinite` test.
        const bool finite = value.is_number() && (!value.is_number_float() || std::isfinite(value.get<double>()));
        if (!finite) return refuse(key + " is a finite number");
    } else if (key == "open") {
        if (!value.is_boolean()) return refuse("open is true or false");
    } else if (key == "label") {
        if (!value.is_string() || utf8_count(value.get_ref<const std::string&>()) > k_label_chars ||
            has_control(value.get_ref<const std::string&>()))
            return refuse("a label is at most 200 characters");
    } else if (key == "color") {
        if (!value.is_string() || !is_channel(value.get_ref<const std::string&>()))
            return refuse("a color is a channel, c1 to c12");
    }
    // A member with any other key is accepted whatever its type.
    return {};
}

Result<void> check_kept_layout(std::string_view value) {
    // Empty is a valid value: it means that no layout is kept, and `take_settings` then clears the
    // record's layout.
    if (value.empty()) return {};
    const auto path = safe_path(value);
    if (!path || path->empty() || value.starts_with(k_meta) || value.size() > k_kept_layout_bytes)
        return refuse("a layout kept in the space is named by its folder's path");
    return {};
}

// The media list of a value that passed `check_media`.
std::vector<std::string> media_of(std::string_view value) {
    // Parses the text again because the check returns only success or a refusal, not the list. The
    // order of the items is kept.
    std::vector<std::string> out;
    if (auto list = parse_json(value); list && list->is_array())
        for (const auto& item : *list)
            if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

Result<void> check_setting(std::string_view key, std::string_view value) {
    if (key == k_setting_name) {
        TRY(check_name(value));
        return {};
    }
    if (key == k_setting_tier) {
        if (!tier_named(value)) return refuse("a tier is open, members or own");
        return {};
    }
    if (key == k_setting_hours) {
        if (utf8_count(value) > k_hours_chars) return refuse("the message is at most 200 characters");
        return {};
    }
    if (key == k_setting_description) {
        if (utf8_count(value) > k_description_chars) return refuse("a description is at most 600 characters");
        return {};
    }
    if (key == k_setting_color) {
        // Only length and control characters are tested, not whether the text names a real colour;
        // an empty value passes.
        if (value.size() > k_color_bytes || has_control(value)) return refuse("a colour is a token or a CSS colour");
        return {};
    }
    if (key == k_setting_image) return check_image(value);
    if (key == k_setting_media) return check_media(value);
    // Empty passes here because `check_frame_id` itself refuses an empty id.
    if (key == k_setting_renderer) return value.empty() ? Result<void>{} : check_frame_id(value);
    if (key == k_setting_kept_layout) return check_kept_layout(value);
    // This prefix is wider than the two that `check_place` accepts, so a key such as
    // "settings/place/other/x" is refused there instead of passing below as a key without a rule.
    if (key.starts_with(k_place_rows)) return check_place(key, value);
    return {};
}

Result<void> check_place(std::string_view key, std::string_view value) {
    if (!key.starts_with("settings/place/frame/") && !key.starts_with("settings/place/file/"))
        return refuse("a place names frame/<id> or file/<path>");
    // The size is tested before parsing, so an oversized value costs no JSON work.
    if (value.size() > k_place_bytes) return refuse("a place is at most 2048 bytes");
    const auto place = parse_json(value);
    if (!place || !place->is_object()) return refuse("a place is a JSON object");
    // Members in byte order of their keys, which is how the object holds them.
    for (const auto& [member, item] : place->items()) TRY(check_place_member(member, item));
    return {};
}

Result<void> check_media(std::string_view value) {
    const auto list = parse_json(value);
    // `ok` guards every later use of `list`: once it is false the loop ends and nothing is
    // dereferenced. "[]" passes, while ["camera","camera"] fails at the second item because `seen`
    // already holds the word.
    bool ok = list && list->is_array();
    std::vector<std::string> seen;
    for (std::size_t i = 0; ok && i < list->size(); ++i) {
        const json& item = (*list)[i];
        ok = item.is_string() && std::ranges::find(k_media_words, item.get_ref<const std::string&>()) !=
                                     std::end(k_media_words);
        if (ok) ok = std::ranges::find(seen, item.get_ref<const std::string&>()) == seen.end();
        if (ok) seen.push_back(item.get<std::string>());
    }
    if (!ok) return refuse("a list of camera, microphone");
    return {};
}

Result<void> check_image(std::string_view value) {
    if (value.empty()) return {};
    // The limit applies to the encoded text: 65536 base64url characters carry at most 49152 bytes
    // of picture.
    if (value.size() > k_image_bytes) return refuse("the picture is over 64 KB");
    // A value with "=" padding is refused before decoding, whatever the decoder itself would
    // accept.
    const auto bytes = value.find('=') == std::string_view::npos ? base64url_decode(value) : std::nullopt;
    if (!bytes) return refuse("the picture is not base64url");
    // The size test must come first, as it makes the three index reads valid. Only the JPEG
    // opening bytes are compared, which appear as "_9j_" in the encoded text; the rest of the
    // picture is not examined.
    if (bytes->size() < 3 || (*bytes)[0] != 0xFF || (*bytes)[1] != 0xD8 || (*bytes)[2] != 0xFF)
        return refuse("the picture is not a JPEG");
    return {};
}

Result<void> check_frame_id(std::string_view id) {
    const bool plain = std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
    // `all_of` is true for an empty text, so emptiness needs its own test.
    if (id.empty() || id.size() > k_frame_id_bytes || !plain) return refuse("a frame id is 1–64 of a-z, 0-9 and _");
    return {};
}

std::string said(std::string_view text) { return std::string(utf8_prefix(text, k_said_chars)); }

std::string layout_id_of(std::string_view path) {
    if (path.empty()) return {};
    const auto slash = path.rfind('/');
    // For "a/b/notes" only "notes" is used, so folders with the same last name under different
    // parents share an id.
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::string safe = remix::safe_folder_name(last);
    return "l_" + std::string(utf8_prefix(safe, k_layout_id_chars));
}

void Settings::take(std::string_view key, std::string_view value) {
    // The key must be tested as well as the value, because `check_setting` also accepts place rows
    // and keys without a rule, which have no field here.
    if (std::ranges::find(k_setting_rows, key) == k_setting_rows.end() || !check_setting(key, value)) return;
    const std::string text(value);
    if (key == k_setting_name) name = text;
    else if (key == k_setting_description) description = text;
    else if (key == k_setting_hours) hours = text;
    else if (key == k_setting_tier) tier = tier_named(value);
    else if (key == k_setting_color) color = text;
    else if (key == k_setting_image) image = text;
    else if (key == k_setting_media) media = media_of(value);
    else if (key == k_setting_renderer) renderer = text;
    else if (key == k_setting_kept_layout) kept_layout = text;
}

std::vector<std::pair<std::string, std::string>> Space::settings_rows() const {
    // The kept layout is not among these rows, although `take` reads it. An empty media list is
    // written as "[]", which `check_media` accepts.
    return {
        {std::string(k_setting_name), name},
        {std::string(k_setting_description), description},
        {std::string(k_setting_hours), hours},
        {std::string(k_setting_tier), to_string(tier)},
        {std::string(k_setting_color), color},
        {std::string(k_setting_image), image},
        {std::string(k_setting_media), to_compact(json(media))},
        {std::string(k_setting_renderer), renderer},
    };
}

bool Space::take_settings(const Settings& settings) {
    // `make_tuple` copies the values, so `before` stays a true snapshot; a tuple of references
    // would change along with the fields and always compare equal.
    const auto shown = [this] { return std::make_tuple(name, description, hours, tier, color, image, media, renderer); };
    const auto replica_tier = [this] { return replica ? std::optional<Tier>(replica->tier) : std::nullopt; };
    const auto before = shown();
    const auto replica_before = replica_tier();
    if (settings.name) name = *settings.name;
    if (settings.description) description = *settings.description;
    if (settings.hours) hours = *settings.hours;
    if (settings.color) color = *settings.color;
    if (settings.image) image = *settings.image;
    if (settings.media) media = *settings.media;
    if (settings.renderer) renderer = *settings.renderer;
    // The home's tier is its own: no row changes it.
    if (settings.tier && !home) {
        tier = *settings.tier;
        if (replica) replica->tier = *settings.tier;
    }
    bool layout_changed = false;
    // Compared by path, not by id, since two paths can give the same id. An unchanged path skips
    // the block and so keeps the existing approval; a new path drops it, because it was given for
    // the earlier layout.
    if (settings.kept_layout && *settings.kept_layout != layout) {
        layout = *settings.kept_layout;
        layout_id = layout_id_of(layout);
        layout_approved.reset();
        layout_changed = true;
    }
    // A replica's own tier counts too, so that a change of it alone is saved.
    return layout_changed || shown() != before || replica_tier() != replica_before;
}

}  // namespace tarnwick::space
