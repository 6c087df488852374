#pragma once
// The daemon's side of the owner's feedback: the diagnostic report that
// may go with a message (and that the owner can look at first), and the
// sending of a checked message to the feedback endpoint.
//
// Blocking: the report reads the log's tail and /etc/os-release and counts
// the frame library; sending waits up to 30 s for the endpoint. Callers run
// both on the blocking pool. Locks are taken one at a time, each only to
// read (the live map, the reach, the reflector).

#include <cstdint>

#include "diag/feedback.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The report, keys in byte order (without the page and browser of a message).
json feedback_report(Daemon& d);
// Posts the message as JSON to the endpoint and gives its answer's text; a
// refused connection, a time-out or a status of 400 or more is "the
// feedback server did not take it: <why>".
Result<std::string> send_feedback(Daemon& d, const std::string& url, const json& message);
// Checks the message, builds it (with the report when asked), refuses an
// endpoint this program does not send to, sends it and reads the issue
// number from the answer. Nothing is sent when a check fails.
Result<std::uint64_t> owner_feedback(Daemon& d, feedback::Feedback given);

}  // namespace tarnwick::daemon
