#pragma once
// How the person shows up to others (`Display`): a name, a location, a
// short text about themselves, a small JPEG photo and a drawn face. The
// same JSON form serves `person.json`, the person's own rows and the owner
// API. Reading checks only shape and type; `Display::checked` is the one
// gate for what the owner sends, run before anything is stored. The value
// reader takes a `json` alone, so that a string is read as JSON text. Plain
// values and pure functions; any thread.

#include <concepts>
#include <string>
#include <string_view>

#include "substrate/card.hpp"
#include "util/bytes.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::keeper {

// Limits that `Display::checked` keeps.
inline constexpr std::size_t k_display_name_chars = 64;
inline constexpr std::size_t k_display_location_chars = 96;
inline constexpr std::size_t k_display_about_chars = 600;
inline constexpr std::size_t k_face_chars = 2;          // user-perceived characters
inline constexpr std::size_t k_face_bytes = 32;
inline constexpr std::uint16_t k_last_hue = 359;
inline constexpr std::size_t k_avatar_bytes = 49'152;

struct Display {
    std::string name;
    std::string location;
    std::string about;
    std::string avatar;  // a JPEG as unpadded base64url text
    hail::Face face;

    // No member is required; `{}` is the empty display. Read from an object,
    // or from an array of the members in declared order.
    static Result<Display> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<Display> deserialize(const J& value);
    // The texts that are not empty, then the face unless it is unset.
    ordered_json serialize() const;

    // The display as it may be stored: texts trimmed and cut to their
    // limits (cutting is no failure), the face text trimmed and checked, the
    // hue checked, the avatar trimmed and decoded. The first failing check
    // names the refusal: "a face is at most two characters", "a hue is 0 to
    // 359", or one of `avatar_bytes`'s.
    static Result<Display> checked(Display display);
    // The picture behind an avatar text: "the avatar is not base64url",
    // "the avatar is not a JPEG", or "that picture is <n> KB; the limit is
    // 48 KB" for more than 48 KB.
    static Result<Bytes> avatar_bytes(std::string_view avatar);

    // Whether the person has set themselves up here: a name that is not
    // blank once trimmed.
    bool onboarded() const;

    bool operator==(const Display&) const = default;
};

}  // namespace tarnwick::keeper
