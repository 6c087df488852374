#pragma once
// What the start asks of the owner's operations on a space (linking a
// folder in, changing its settings) and of tools and previews.
//
// Blocking; call on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "frames/manifest.hpp"
#include "model/space.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Links a folder into a space as connected storage under its own name
// (entries.hpp).
Result<void> link_entry(Daemon& d, std::string_view space, const std::filesystem::path& folder);
// What `set_space` changes; a field left empty stays as it is.
struct SpaceFields {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> hours;
    std::optional<space::Tier> tier;
};
// Checks the given fields of a space this device may write, in this order,
// then writes their settings rows (none when nothing is given) and gives
// the space's view. The name: "your home keeps its name", then
// `space::check_name`; the description cut to 600 characters and the hours
// to 200, both trimmed; the tier: the home takes only `own` ("your home is
// yours alone"), any other space `open` or `members` only while none of its
// sessions runs one of the person's own tools ("this space holds one of
// your own tools; take it out first").
Result<json> set_space(Daemon& d, std::string_view space, const SpaceFields& fields);
// Checks and writes the frame that draws a space: trimmed; empty clears it
// with no lookup; otherwise the frame must draw this kind of space
// (`layout_of`) and no session of the space may run under that id ("a frame
// in this space already runs as <id>; take it out first").
Result<json> set_renderer(Daemon& d, std::string_view space, std::string_view renderer);
// The keeper's default frame for a kind ("space", "conjure" or "chat") when
// the library has that frame presenting as that kind; else an error.
Result<std::string> default_of(Daemon& d, std::string_view kind);

// The manifest of a frame of this device's library that draws this space:
// "no frame called <id> on this device", the manifest's own error, or "<id>
// does not draw a home" (the home) / "... a space" (elsewhere) unless its
// `kind` is that one. Built in frame sessions (sessions/adding.cpp).
Result<library::Manifest> layout_of(Daemon& d, const space::Space& record, std::string_view frame);

}  // namespace tarnwick::daemon
