#pragma once
// The HTTP edge of the local web server: accepts connections on a bound
// listening socket, reads each request's header first, refuses what the
// listener must refuse (guard.hpp), learns the route's body limit, answers
// 413 without reading a body over it (also to `Expect: 100-continue`),
// reads the body and hands the request to the site. The change stream's
// upgrade is taken here and run by a `StreamSession`. With a TLS identity
// the same is served over HTTPS (the LAN listener).
//
// Runs on the daemon's runtime; `stop` and `drained` may be called from any
// thread. Asio stays inside server.cpp.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::daemon {
class Runtime;
}

namespace tarnwick::web {

// A certificate chain and its key, both PEM text.
struct TlsIdentity {
    std::string cert_pem;
    std::string key_pem;
};

class WebServer {
public:
    virtual ~WebServer() = default;
    // Stops accepting and asks every open connection to end.
    virtual void stop() = 0;
    // True once stopped and every connection has closed, within `until`.
    virtual bool drained(std::chrono::steady_clock::time_point until) = 0;
};

// Serves the listening socket `fd` (taken over). A loopback listener
// records each peer and answers to its loopback names (and, on a steward,
// to the address it was reached at); a LAN listener answers to its own
// address only and counts no peer as this computer. Fails when TLS cannot
// be set up from the identity.
Result<std::shared_ptr<WebServer>> start_server(daemon::Runtime& runtime, std::shared_ptr<Site> site, int fd,
                                                Listener kind, std::optional<TlsIdentity> tls = std::nullopt);

// Runs work after a delay on the runtime's timers.
After runtime_after(daemon::Runtime& runtime);
// Runs work on the runtime's blocking pool.
Blocking runtime_blocking(daemon::Runtime& runtime);
// Runs the person's requests on the runtime's owner pool.
Blocking runtime_owner(daemon::Runtime& runtime);
// Runs door requests on the runtime's door pool.
Blocking runtime_door(daemon::Runtime& runtime);

}  // namespace tarnwick::web
