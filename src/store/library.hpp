#pragma once
// The frames library as the home space's folder walks see it. Kept here,
// under the frames' own namespace, because the walks of the store need it
// and the frame runtime stands above the store.

#include <array>
#include <string_view>

namespace tarnwick::library {

// The frames built into the program, in the order they are refreshed.
inline constexpr std::array<std::string_view, 28> BUILT_IN = {
    "home_cards",      "home_tiles",    "home_bar",      "chat_connect", "space_fileview", "space_canvas",
    "space_notebook",  "doc_editor",    "table_editor",  "code_editor",  "conjure_cauldron", "conjure_basic",
    "conjure_studio",  "assistant",     "presentation",  "list",         "shop",           "tally",
    "budget",          "jobs",          "games",         "poll",          "moodboard",      "journal",
    "inks",            "tilegame",      "week",          "wheel",
};

bool is_built_in(std::string_view name);

// Whether a home-space path under `_library/` belongs to a built-in frame or
// to any frame's `data` folder, which the folder walks leave alone.
bool skipped(std::string_view space_path);

}  // namespace tarnwick::library
