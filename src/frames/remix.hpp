#pragma once
// Folder and frame ids made from free names: what a person types becomes a
// name that is safe as one path component and the same on every system.
// Pure; any thread.

#include <string>
#include <string_view>

namespace tarnwick::remix {

// Lower-cased, compatibility-decomposed (NFKD), combining accents U+0300 to
// U+036F dropped, spaces and "-" turned into "_", every other character but
// a-z, 0-9 and "_" dropped, and "_" trimmed from both ends. May be empty.
std::string safe_folder_name(std::string_view text);

}  // namespace tarnwick::remix
