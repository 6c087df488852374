#pragma once
// The desktop file chooser from the owner API: a page asks for a pick and
// follows its state, the tray takes the ask and answers it with the chosen
// paths, and a page without a chooser has a typed path measured. Every
// route sits under `pick`, which only the `local` grant reaches (the path
// rules refuse the others before these run).
//
// Thin: each reads its body here and runs its daemon work on the blocking
// side, where measuring may walk the file system.

#include <expected>
#include <string>
#include <vector>

#include "model/pick.hpp"
#include "util/json.hpp"
#include "web/handler_table.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

// The page's ask: `title` empty and `mode` files when absent.
struct PickAsk {
    std::string title;
    pick::PickMode mode = pick::PickMode::files;
};
std::expected<PickAsk, Response> pick_ask(const json& body);

// The tray's answer: `id` and `paths` required, taken as sent.
struct PickAnswer {
    std::string id;
    std::vector<std::string> paths;
};
std::expected<PickAnswer, Response> pick_answer(const json& body);

// A typed path to measure: `path` required, taken as sent.
std::expected<std::string, Response> measure_req(const json& body);

// The refusal of a typed path, or none when it names something (links
// followed): relative, or nothing there. Blocks on the file system.
std::optional<std::string> typed_path_problem(const std::string& path);

// The ways of this file by name: owner_pick_ask, owner_pick,
// owner_pick_answer, owner_pick_state, owner_pick_measure.
HandlerTable owner_pick_handlers();

}  // namespace tarnwick::web
