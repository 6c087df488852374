/*
 * Reads and writes how the person shows up, and tidies a display before it is accepted.
 * `deserialize` takes what is there without limits, so a display from outside has to pass through
 * `checked`, which cuts long texts but refuses a bad face, hue or picture. The picture is held as
 * base64url text, and `avatar_bytes` both judges and decodes it.
 */
#include "model/keeper_display.hpp"

#include <array>

#include "model/keeper_read.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarnwick::keeper {
namespace {

constexpr std::array<std::string_view, 5> k_display_fields = {"name", "location", "about", "avatar", "face"};

// Trims before cutting, so blanks in front do not use up the limit. The result is a copy, which
// lets `checked` assign it over the text it was cut from.
std::string trimmed_to(std::string_view text, std::size_t chars) {
    return std::string(utf8_prefix(trim_unicode_space(text), chars));
}

}  // namespace

Result<Display> Display::deserialize(std::string_view text) { return deserialize(TRY(parse_json_strict(text))); }

template <std::same_as<json> J>
Result<Display> Display::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, detail::voice(), "struct Display", k_display_fields));
    Display d;
    TRY(r.read("name", d.name));
    TRY(r.read("location", d.location));
    TRY(r.read("about", d.about));
    TRY(r.read("avatar", d.avatar));
    TRY(r.read_with("face", d.face, hail::Face::from_json));
    return d;
}
template Result<Display> Display::deserialize(const json&);

// Empty members are left out and read back as empty, so an untouched display is `{}`.
ordered_json Display::serialize() const {
    ordered_json out = ordered_json::object();
    if (!name.empty()) out["name"] = name;
    if (!location.empty()) out["location"] = location;
    if (!about.empty()) out["about"] = about;
    if (!avatar.empty()) out["avatar"] = avatar;
    if (!face.is_unset()) out["face"] = face.to_json();
    return out;
}

// Works on its own copy, so a refusal leaves the caller without a half-tidied display.
Result<Display> Display::checked(Display display) {
    display.name = trimmed_to(display.name, k_display_name_chars);
    display.location = trimmed_to(display.location, k_display_location_chars);
    display.about = trimmed_to(display.about, k_display_about_chars);
    display.face.text = std::string(trim_unicode_space(display.face.text));
    // Both limits are needed: a family emoji of three people is one character, yet three times
    // four bytes plus two joiners of three make 18.
    if (!display.face.text.empty() &&
        (display.face.text.size() > k_face_bytes || utf8_graphemes(display.face.text) > k_face_chars))
        return fail(ErrorKind::invalid, "a face is at most two characters");
    if (display.face.hue > k_last_hue) return fail(ErrorKind::invalid, "a hue is 0 to 359");
    display.avatar = std::string(trim_unicode_space(display.avatar));
    // No picture is allowed, but `avatar_bytes` would refuse the empty text. The decoded bytes are
    // dropped; only the verdict matters here.
    if (!display.avatar.empty()) TRY(avatar_bytes(display.avatar));
    return display;
}

Result<Bytes> Display::avatar_bytes(std::string_view avatar) {
    auto bytes = base64url_decode(avatar);
    if (!bytes) return fail(ErrorKind::invalid, "the avatar is not base64url");
    // A JPEG starts with the bytes FF D8 FF, which in base64url reads `_9j_`. The size is tested
    // first so that the three reads stay in range.
    if (bytes->size() < 3 || (*bytes)[0] != 0xFF || (*bytes)[1] != 0xD8 || (*bytes)[2] != 0xFF)
        return fail(ErrorKind::invalid, "the avatar is not a JPEG");
    // Bounds the decoded picture; its text is about a third longer.
    if (bytes->size() > k_avatar_bytes)
        return fail(ErrorKind::invalid, "that picture is " + std::to_string(bytes->size() / 1024) +
                                              " KB; the limit is " + std::to_string(k_avatar_bytes / 1024) + " KB");
    return std::move(*bytes);
}

// Trims because a name that was read and never went through `checked` may be blanks alone.
bool Display::onboarded() const { return !trim_unicode_space(name).empty(); }

}  // namespace tarnwick::keeper
