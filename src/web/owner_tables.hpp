#pragma once
// A space's tables: the list, one table's rows as JSON or CSV, and one row
// written or deleted. Each takes its principal first (the site's
// `with_principal`), then its path parameters (the table's name decoded
// here, a folder's "/" arriving as %2F) and its body; the daemon work runs
// on the site's blocking side. Failures go through `owner_err`.

#include <string>

#include "daemon/principal.hpp"
#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// GET /owner/api/spaces/{address}/tables: 200, the table paths in byte
// order; [] for an address held nowhere here.
void owner_tables(const Site& site, std::string address, Respond respond);
// GET /owner/api/spaces/{address}/table/{table}: 200 {"rows": [...]}.
void owner_table_get(const Site& site, std::string address, std::string table, Respond respond);
// GET /owner/api/spaces/{address}/table/{table}/csv: 200, the rows as CSV
// with "text/csv; charset=utf-8" and no other header.
void owner_table_csv(const Site& site, std::string address, std::string table, Respond respond);
// PUT /owner/api/spaces/{address}/table/{table} with a `TableRowReq`: 204.
// An agent's row carries the writer "agent:<name>".
void owner_table_put(const Site& site, daemon::Principal principal, std::string address, std::string table,
                     Request&& request, Respond respond);

// The ways of this file by name.
HandlerTable owner_tables_handlers();

}  // namespace tarnwick::web
