#pragma once
// The AI agents page through the owner API: the view, entering or removing
// this profile's entry in an AI client's configuration, revoking an
// admitted agent and ending an agent's open sessions. The grants each route
// takes are the principal's path rule (`agents/install` only from the
// `local` one). Daemon work runs on the site's blocking side; failures go
// through `owner_err`.

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"
#include "web/handler_table.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

// GET agents: 200, the view as the daemon builds it.
// POST agents/install with a `ClientReq`: 200 {"path"}; 400 "the
// configuration file's path is not text" for a path that is not UTF-8.
// DELETE agents/{name}: 204, or 404 with an empty body when none of that
// name was admitted.
// POST agents/{name}/disconnect: 204; reads no body.
HandlerTable owner_agents_handlers();

// The install route's answer for what the installer gave.
Response install_answer(Result<std::filesystem::path> path);

// The profile's name as the installer takes it: the folder's last
// component, every ill-formed UTF-8 run replaced; empty when there is none.
std::string profile_word(const std::filesystem::path& profile);

}  // namespace tarnwick::web
