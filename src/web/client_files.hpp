#pragma once
// The embedded web client's routes: the fixed files of the public router
// (`client_file`), the hosting tab's files (`h_asset`), the person's
// stylesheets (`prefs`) and the web fonts (`font`), the control room's
// files (`room_asset`) and the three owner pages. Every answer but a
// person's own stylesheet is a view of the program's own bytes.
//
// Any thread. Nothing here blocks but the read of a person's stylesheet,
// which runs on the site's blocking side; the stamped pill is built once
// under a once-only lock and only read afterwards.

#include <span>
#include <string_view>

#include "assets/assets.hpp"
#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// An embedded file with its content-type and, when it has one, its
// cache-control.
Response file_answer(const assets::File& file);
// The first file of the table whose name equals `name` byte for byte; none,
// 404 with an empty body.
Response named_file(std::span<const assets::File> table, std::string_view name);

// The pill script with this program's version stamped in: built at the
// first call, the same text from then on, from any thread.
std::string_view pill_js();

// GET /v/prefs/{name}: the person's own copy from the profile's prefs
// folder, read on the blocking side, else the built-in one.
void prefs(const Site& site, std::string_view name, Respond respond);
// GET /v/fonts/{name}: font/woff2, cached for a year, open to every origin.
Response font(std::string_view name);

// The ways of this file by name.
HandlerTable client_file_handlers();

}  // namespace tarnwick::web
