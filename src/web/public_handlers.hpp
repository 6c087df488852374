#pragma once
// The public router's own small routes: the greeting, the health probe,
// the record relay for what this computer publishes, the two questions
// about the door, and the optional report log. None needs a session; none
// changes the daemon.

#include <cstddef>
#include <string>

#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

Response hello();
// GET /r/{address}: the exact bytes the publisher holds.
Response record(const Site& site, std::string_view address);
Response held(const Site& site, const Request& request, std::string_view address);
Response own_door(const Site& site, const Request& request);

// The report log never grows past this; later reports are dropped.
inline constexpr std::size_t k_report_log_most = 16 * 1024 * 1024;
// POST /report: appends the body and "\n---\n" to the log named at build.
Response report(const std::string& log, const Request& request);

// Whether a present `Origin` names exactly the request's `Host` after its
// "://"; a missing Origin passes.
bool same_origin(const Request& request);

}  // namespace tarnwick::web
