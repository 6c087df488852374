#pragma once
// Frame origins on the loopback listener. `host_route` sorts every request
// by its `Host` before any route is matched: a frame origin
// (`v<address>.localhost`) is answered here and never reaches the router,
// an address's own host sends a navigation on to its frame origin, the
// loopback names (and a steward's own address) go on to the router, and
// any other name is refused. `the_worker` answers an origin's reserved
// files under `/.tarnwick/`; `serve_frame` answers the rest of a live
// space's or a running session's origin through the space's door.
//
// Any thread. `host_route` takes the live map's lock, and under it each
// space's record lock, only to match a label. `serve_frame` calls the
// door's dispatcher, which may wait: call it from the door side. Nothing
// here reads a request body; the session token is never written out.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "door/reply.hpp"
#include "web/frame_origin_rules.hpp"
#include "web/guard.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::door {
class LiveSpace;
}
namespace tarnwick::daemon {
struct DoorHere;
}

namespace tarnwick::web::origins {

// The door path of a frame origin's page requests: 8 MiB of body at most.
inline constexpr std::size_t k_frame_body_most = 8'388'608;
inline constexpr std::string_view k_body_too_large = "body too large";
inline constexpr std::string_view k_no_method = "method not allowed";
inline constexpr std::string_view k_watch_later =
    "streams over the frame origin arrive with a later slice — watch over the door";

// What a frame origin's label names here.
struct FrameMatch {
    enum class Kind { nothing, space, seat };
    Kind kind = Kind::nothing;
    std::shared_ptr<door::LiveSpace> live;
    std::string session;  // the seat's session id
    // Whether this daemon answers for the address: the space itself, or a
    // seat whose session runs.
    bool runs = false;
};
using Matcher = std::function<FrameMatch(std::string_view label)>;

// The space whose address is the label, else the first live space (in the
// map's order) that seats a session there. Takes the map's lock, then each
// record's lock inside it.
FrameMatch match_label(daemon::DoorHere& here, std::string_view label);
// `match_label` over the site's daemon.
Matcher site_matcher(const Site& site);

// What the listener does with a request once its host is known.
struct ToRouter {};
struct ToWorker {
    std::string name;  // the path after "/.tarnwick/"
    bool runs = false;
};
struct ToFrame {
    FrameMatch match;
};
// A `Response` is the answer (the isolation headers already on it, for a
// frame origin).
using HostStep = std::variant<Response, ToRouter, ToWorker, ToFrame>;

// `own`: the listener's own names; a steward's own address among them
// counts as a loopback name.
HostStep host_route(const Request& request, const OwnHosts& own, const Matcher& match);

// A reserved file of a frame origin. `respond` may run on the site's
// blocking side (a prefs sheet overridden in the prefs folder).
void the_worker(const Site& site, std::string_view name, const Request& request, bool runs, Respond respond);

// The framelib module pages import as `./lib/js/framelib.js`: avatar.js,
// tile.js and the runtime as the web client serves them, then one export
// line per name of the runtime's `window.framelib`. Built once.
std::string_view framelib_module();

// A frame origin's page request through its space's door; the request's
// body is whole (at most `k_frame_body_most`). Blocks on the dispatcher.
Response serve_frame(const Site& site, const FrameMatch& match, const Request& request);

// The door's reply turned into the answer, under the page's policy.
Response reply_answer(door::Reply reply, const Request& request, const Policy& policy);

// A file of a door reply, streamed with its length announced: the whole
// file, or the one range `range_value` asks for. HEAD opens nothing.
Response file_response(const door::Reply::File& file, bool head, std::optional<std::string_view> range_value);

}  // namespace tarnwick::web::origins
