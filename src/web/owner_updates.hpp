#pragma once
// The owner's update routes: the release log with the running version, a
// check now, the install of the offer, and the switch for the daily check.
// The work is the daemon's (daemon/updates.hpp) and tray.json's
// (release/tray.hpp); these read what is asked and answer it.

#include <expected>

#include "util/json.hpp"
#include "web/handler_table.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

// The body of PUT update_check: the boolean `on`, required.
struct UpdateCheckReq {
    bool on = true;
};
std::expected<UpdateCheckReq, Response> update_check_req(const json& body);

// {"releases": [...], "version"}: the built-in log read by
// `release::releases`, and this build's version.
json releases_view();

// The ways of this file by name.
HandlerTable owner_updates_handlers();

}  // namespace tarnwick::web
