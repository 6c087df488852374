#pragma once
// The owner's diagnostics routes: the connection trace, the usage samples,
// the stats, the feedback report and the sending of feedback. The work is
// the daemon's (daemon/usage.hpp, daemon/feedback.hpp) and the trace's;
// these only read what is asked and answer it.

#include <cstdint>
#include <expected>
#include <string_view>

#include "diag/feedback.hpp"
#include "util/json.hpp"
#include "web/handler_table.hpp"
#include "web/http.hpp"

namespace tarnwick::web {

// The body of POST feedback: `kind` and `text` required; `name`, `email`,
// `page` and `browser` texts, `images` a list of texts and `report` a
// boolean, each empty or false when absent. Other keys are ignored.
std::expected<feedback::Feedback, Response> feedback_req(const json& body);
// The usage query's `since`: 0 when absent; 400 when it is not a whole
// number or is given twice. Other keys are ignored.
std::expected<std::uint64_t, Response> since_q(std::string_view query);

// The ways of this file by name.
HandlerTable owner_diag_handlers();

}  // namespace tarnwick::web
