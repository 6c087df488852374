#pragma once
// A space's files as the owner's clients reach them: a file read, written
// whole or removed with its folder (`files/{*path}`), a file or folder
// moved (`move`), one folder level listed
// (`level`, `level/{*path}`), and the raw rows under a key prefix (`kv`).
// Each handler takes the principal, then the path parameters (the rest of
// the path percent-decoded, then made safe), then the body or query; the
// daemon's work runs on the site's blocking side and answers from there.
// Every write and removal is the person's ("owner:" and their identity),
// whatever the caller's grant; an agent is kept out of linked-in folders
// before the filing turn is asked for.

#include <memory>
#include <string>

#include "daemon/principal.hpp"
#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// 200 {"bytes", "path"}, the path as made safe. A body the listener staged
// as it arrived (`staged`, over the route's staging size) is placed from its
// staging file, with the same checks and the same answer as one read whole.
void owner_put_file(const Site& site, daemon::Principal principal, std::string address, std::string raw_path,
                    std::string body, std::shared_ptr<StagedBody> staged, Respond respond);
// 200 the file's bytes as a download ("application/octet-stream", never a
// page of this origin), streamed with their length.
void owner_read_file(const Site& site, std::string address, std::string raw_path, Respond respond);
// 200 {"from", "to"}: the file or folder at the body's `from` moved to its
// `to`, both space paths made safe, as the person; only in a space this
// device writes, and not under a folder another person linked in.
void owner_move(const Site& site, std::string address, Request&& request, Respond respond);
// 200 {"dropped": true, "path"}.
void owner_drop_file(const Site& site, daemon::Principal principal, std::string address, std::string raw_path,
                     Respond respond);
// 200 the entries of the folder; `raw_path` none for the space folder.
void owner_level(const Site& site, std::string address, std::optional<std::string> raw_path, Respond respond);
// 200 the ops under the query's `prefix` (none: every row of the row log).
void owner_cells(const Site& site, std::string address, std::string_view query, Respond respond);

// The ways of this file by name.
HandlerTable owner_files_handlers();

}  // namespace tarnwick::web
