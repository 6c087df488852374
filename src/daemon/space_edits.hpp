#pragma once
// What the start asks of the owner's operations on a space (linking a
// folder in, changing its settings) and of tools and previews. Each is a
// seam until the owner API, space editing and tools are built.
//
// Blocking; call on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "frames/manifest.hpp"
#include "model/space.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Links a folder into a space as connected storage under its own name
// (entries.hpp).
Result<void> link_entry(Daemon& d, std::string_view space, const std::filesystem::path& folder);
// Sets a space's tier and, when given, its hours. Seam: space editing.
Result<void> set_space(Daemon& d, std::string_view space, space::Tier tier, std::optional<std::string_view> hours);
// Ends the previews of an earlier run. Seam: tools and previews.
Result<void> end_previews(Daemon& d);
// Stops and drops the owner's tools opened on the space, with their offers,
// pins and placements. Seam: tools and previews.
Result<void> drop_tools_for(Daemon& d, std::string_view space);
// The keeper's default frame for a kind ("space" for a new space's
// renderer) when the library has it. Seam: space editing.
Result<std::string> default_of(Daemon& d, std::string_view kind);

// The manifest of a frame of this device's library that draws a space; an
// error when there is no such frame or it draws no space. Seam: frame
// packages.
Result<library::Manifest> layout_of(Daemon& d, const space::Space& record, std::string_view frame);

}  // namespace tarnwick::daemon
