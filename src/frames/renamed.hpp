#pragma once
// Six built-in frames were once known by other ids. `bring_forward`
// rewrites those old ids where a person's data still names them (the space
// records and the copies of others' spaces kept here, the keeper's default
// frames, the library folder `home`), unless the person still holds a
// frame under the old id.
//
// Blocks on the disk; locks nothing. Run at start-up before any space is
// raised, and after the profile is reloaded from disk.

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::renamed {

// (old id, new id), in the order their seats are brought forward.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> RENAMED = {{
    {"space", "space_fileview"},
    {"canvas", "space_canvas"},
    {"conjure_default", "conjure_cauldron"},
    {"conjure_ollama_cloud", "conjure_basic"},
    {"studio", "conjure_studio"},
    {"home", "home_tiles"},
}};

// The new id of an old one that the library does not hold; else none.
std::optional<std::string_view> forward(const std::set<std::string, std::less<>>& library_ids, std::string_view id);

// Reports trouble on standard error ("renamed: ..."), never fails.
void bring_forward(const std::filesystem::path& profile);

}  // namespace tarnwick::renamed
