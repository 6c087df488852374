#pragma once
// Publishing from the owner's clients: the whole space folder
// (`published/files`), one path in it (`published/files/{*path}`) or one
// frame session (`published/frames/{id}`). `PUT` publishes with the body's
// reach, `DELETE` unpublishes; the body is read before anything is looked
// up. Each answers 204; the daemon's work runs on the site's blocking side.

#include <optional>
#include <string>

#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// `raw_path` none for the space folder itself.
void owner_publish_path(const Site& site, Request&& request, std::string address,
                        std::optional<std::string> raw_path, Respond respond);
void owner_publish_frame(const Site& site, Request&& request, std::string address, std::string id,
                         Respond respond);

// The ways of this file by name.
HandlerTable owner_publish_handlers();

}  // namespace tarnwick::web
