#pragma once
// The desktop file chooser from the owner API: a page asks for a pick and
// follows its state, the tray takes the ask and answers it with the chosen
// paths, and a page without a chooser has a typed path measured. Every
// route sits under `pick`, which only the `local` grant reaches (the path
// rules refuse the others before these run).
//
// Thin: each reads its body here and runs its daemon work on the blocking
// side, where measuring may walk the file system.

#include <optional>
#include <string>

#include "web/handler_table.hpp"
#include "web/library_bodies.hpp"

namespace tarnwick::web {

// The refusal of a typed path, or none when it names something (links
// followed): relative, or nothing there. Blocks on the file system.
std::optional<std::string> typed_path_problem(const std::string& path);

// The ways of this file by name: owner_pick_ask, owner_pick,
// owner_pick_answer, owner_pick_state, owner_pick_measure.
HandlerTable owner_pick_handlers();

}  // namespace tarnwick::web
