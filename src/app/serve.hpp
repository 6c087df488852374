#pragma once
// Serving until told to stop: the local web server on the loopback port, the watcher of
// the four stop triggers (an interrupt, SIGTERM, the control socket's
// `stop`, the end of the supervisor's input), the announcement of the stop,
// at most one second for open connections, the end of the start task, and
// the daemon's orderly shutdown.
//
// `serve` is called once, on the program's main thread, with the runtime
// running; it blocks until the shutdown has run and then ends the process
// with status 0.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"
#include "web/server.hpp"

namespace tarnwick::daemon {
class Daemon;
class Runtime;
class StartTask;
}  // namespace tarnwick::daemon

namespace tarnwick::app {

// The LAN listener, bound, with its identity: served over HTTPS with the
// same router, and its address becomes the daemon's public base.
struct LanListener {
    int fd = -1;
    std::string address;  // "10.0.0.2:4443"
    web::TlsIdentity identity;
};

// Serves the listening TCP socket `listener` (taken over) until a stop
// trigger, then shuts the daemon down and ends the process with status 0.
// `begin` prints the banner and starts the start task; it runs once every
// stop trigger is watched, so a signal sent on seeing the banner is caught.
// Returns only with an error of the server itself.
Result<void> serve(daemon::Runtime& runtime, std::shared_ptr<daemon::Daemon> d, int listener,
                   std::optional<LanListener> lan, const std::function<std::shared_ptr<daemon::StartTask>()>& begin);

}  // namespace tarnwick::app
