/*
 * Builds the router from the route tables and takes each request through it. full_router looks up
 * a handler for every way a table row names, once at start, and wraps the owner API's handlers so
 * that the principal is settled first. Site::serve then finds the route, layers the response
 * headers and the change announcement around the respond callback, and calls the handler or
 * refuses. Since the layers sit on the callback, they work the same whether a handler answers at
 * once or later. Handlers keep a plain pointer to the Site, so it must stay at one address for as
 * long as they can run.
 */
#include "web/site.hpp"

#include <cstdlib>

#include "daemon/daemon.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/feed.hpp"
#include "daemon/sync/sync.hpp"
#include "util/utf8.hpp"
#include "web/arbiter_host.hpp"
#include "web/client_files.hpp"
#include "web/envelope_route.hpp"
#include "web/handler_table.hpp"
#include "web/owner_account.hpp"
#include "web/owner_agents.hpp"
#include "web/owner_export.hpp"
#include "web/owner_keys.hpp"
#include "web/owner_profiles.hpp"
#include "web/owner_notices.hpp"
#include "web/owner_files.hpp"
#include "web/owner_frame_updates.hpp"
#include "web/owner_devices.hpp"
#include "web/owner_diag.hpp"
#include "web/owner_pairing.hpp"
#include "web/owner_entries.hpp"
#include "web/owner_asks.hpp"
#include "web/owner_backups.hpp"
#include "web/owner_views.hpp"
#include "web/owner_chats.hpp"
#include "web/owner_claims.hpp"
#include "web/owner_handlers.hpp"
#include "web/owner_invitations.hpp"
#include "web/owner_invite_routes.hpp"
#include "web/owner_links.hpp"
#include "web/owner_mail.hpp"
#include "web/owner_people.hpp"
#include "web/owner_visitors.hpp"
#include "web/owner_frames.hpp"
#include "web/owner_library.hpp"
#include "web/owner_making.hpp"
#include "web/owner_pick.hpp"
#include "web/owner_you.hpp"
#include "web/owner_members.hpp"
#include "web/owner_pointers.hpp"
#include "web/owner_reference.hpp"
#include "web/owner_recovery.hpp"
#include "web/owner_publish.hpp"
#include "web/owner_space_settings.hpp"
#include "web/owner_spaces.hpp"
#include "web/owner_sessions.hpp"
#include "web/owner_sync.hpp"
#include "web/owner_tables.hpp"
#include "web/owner_updates.hpp"
#include "web/path_rules.hpp"
#include "web/public_handlers.hpp"
#include "web/route_tables.hpp"
#include "web/stream.hpp"

namespace tarnwick::web {
namespace {

// The trailing slash matters: announced reads the topic from the very next character, and
// "/owner/api" alone does not match.
constexpr std::string_view k_owner_api = "/owner/api/";

// Strips plain spaces only, which is enough for the gaps around the semicolons in a route row.
std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The ways this file answers itself: the sign-in, the stream and the
// public routes.
constexpr NamedHandler k_site_ways[] = {
    {"owner_session",
     [](const Site& site) -> Handler {
         // The address is captured, not a copy. The Site owns the router that holds this handler,
         // so the handler does not outlast it there.
         return [s = &site](Request&& r, Params&&, Respond respond) { owner_session(*s, std::move(r), std::move(respond)); };
     }},
    {"owner_events",
     [](const Site& site) -> Handler {
         return [s = &site](Request&& r, Params&&, Respond respond) { owner_events(*s, std::move(r), std::move(respond)); };
     }},
    {"owner_stream",
     [](const Site&) -> Handler {
         // The stream itself runs in serve_change_stream on an upgraded connection, so all this
         // handler can give is a refusal.
         return [](Request&&, Params&&, Respond respond) {
             respond(text(426, "the change stream is a WebSocket; ask for the upgrade"));
         };
     }},
    {"healthz",
     [](const Site&) -> Handler {
         return [](Request&&, Params&&, Respond respond) { respond(text(200, "ok")); };
     }},
    {"hello",
     [](const Site&) -> Handler { return [](Request&&, Params&&, Respond respond) { respond(hello()); }; }},
    {"record",
     [](const Site& site) -> Handler {
         return [s = &site](Request&&, Params&& p, Respond respond) {
             respond(record(*s, param(p, "address").value_or("")));
         };
     }},
    {"held",
     [](const Site& site) -> Handler {
         return [s = &site](Request&& r, Params&& p, Respond respond) {
             respond(held(*s, r, param(p, "address").value_or("")));
         };
     }},
    {"envelope",
     [](const Site& site) -> Handler {
         // envelope is handed the callback itself and can answer after this returns; record and
         // held return a Response that is sent on the spot.
         return [s = &site](Request&& r, Params&& p, Respond respond) {
             envelope(*s, std::move(r), param(p, "address").value_or(""), std::move(respond));
         };
     }},
    {"envelope_preflight",
     [](const Site&) -> Handler {
         return [](Request&&, Params&&, Respond respond) { respond(envelope_preflight()); };
     }},
    {"own_door",
     [](const Site& site) -> Handler {
         return [s = &site](Request&& r, Params&&, Respond respond) { respond(own_door(*s, r)); };
     }},
};

// The handler of one table row's way, from the handler tables.
Handler bound(const Site& site, std::string_view name, const std::optional<std::string>& report_log) {
    // Taken before the tables because this handler needs the log's path, which a table entry's
    // make, given only the Site, is not passed.
    if (name == "report" && report_log)
        return [log = *report_log](Request&& r, Params&&, Respond respond) { respond(report(log, r)); };
    // The first table with the name wins, so a name in k_site_ways hides the same name further on.
    // The walk is linear, but it runs once per way while the router is built, not per request.
    for (const HandlerTable table : {HandlerTable(k_site_ways), owner_account_handlers(), owner_notices_handlers(),
                                     owner_sync_handlers(), owner_files_handlers(),
                                     owner_spaces_handlers(), client_file_handlers(), owner_entries_handlers(),
                                     owner_publish_handlers(), owner_pointers_handlers(), owner_devices_handlers(),
                                     owner_pairing_handlers(), owner_claims_handlers(),
                                     owner_space_settings_handlers(), owner_tables_handlers(),
                                     owner_members_handlers(), owner_asks_handlers(), owner_invitations_handlers(),
                                     owner_invite_routes_handlers(), owner_visitors_handlers(), owner_people_handlers(),
                                     owner_mail_handlers(), owner_links_handlers(), owner_reference_handlers(),
                                     owner_backups_handlers(), owner_recovery_handlers(), owner_views_handlers(),
                                     owner_you_handlers(), owner_keys_handlers(), owner_profiles_handlers(),
                                     owner_agents_handlers(), owner_export_handlers(), owner_frame_updates_handlers(),
                                     owner_diag_handlers(), owner_frames_handlers(), owner_updates_handlers(),
                                     owner_pick_handlers(), owner_library_handlers(), owner_making_handlers(),
                                     owner_sessions_handlers(), owner_chats_handlers(),
                                     arbiter_host::handlers()})
        for (const auto& way : table)
            if (way.name == name) return way.make(site);
    // A route row naming no handler is a defect of ours, not the caller's.
    return [](Request&& r, Params&&, Respond respond) {
        // The gap shows up as a 500 when the route is asked for; building the router does not fail
        // over it.
        respond(text(500, r.method + " " + std::string(r.path()) + " has no handler"));
    };
}

// Every /owner/api/ route but the sign-in and the stream takes its
// principal before anything else is read.
Handler with_principal(const Site& site, Handler inner) {
    const Site* s = &site;
    return [s, inner = std::move(inner)](Request&& r, Params&& p, Respond respond) {
        // Works from the headers' side of the request before `inner` sees it: a refusal is
        // answered here and the handler does not run, so a wrapped handler can rely on r.principal
        // being set.
        auto principal = extract_principal(s->daemon(), r);
        if (!principal) return respond(std::move(principal.error()));
        r.principal = std::move(*principal);
        inner(std::move(r), std::move(p), std::move(respond));
    };
}

// A row's `ways` is a list such as "GET one; PUT two", each way being a method, a space and a
// handler name. Every way becomes a route entry of its own, while the body limit is set once for
// the row's path.
void add_rows(Site& site, Router& router, std::span<const RouteRow> rows, const std::optional<std::string>& log) {
    for (const auto& row : rows) {
        std::string_view ways = row.ways;
        while (!ways.empty()) {
            const auto semicolon = ways.find(';');
            const std::string_view way = trim(ways.substr(0, semicolon));
            // From "GET one; PUT two" this leaves " PUT two", whose leading space the next trim
            // removes. With no semicolon left the view becomes empty and the loop ends.
            ways = semicolon == std::string_view::npos ? std::string_view() : ways.substr(semicolon + 1);
            const auto space = way.find(' ');
            const std::string_view method = way.substr(0, space);
            const std::string_view name = way.substr(space + 1);
            Handler handler = bound(site, name, log);
            // The sign-in cannot ask for a principal, since its caller may not have one yet.
            const bool signs_itself = name == "owner_session" || name == "owner_stream";
            if (row.path.starts_with(k_owner_api) && !signs_itself) handler = with_principal(site, std::move(handler));
            router.add(row.path, method, name, std::move(handler));
        }
        // A limit of 0 in the table means the default, not that no body is allowed.
        router.limit(row.path, row.limit == 0 ? k_default_limit : row.limit);
    }
}

std::optional<std::string> report_log() {
    const char* value = std::getenv("TARNWICK1_REPORT_LOG");
    // A value that is not valid UTF-8 counts as unset, so public_route_rows is then told there is
    // no log.
    if (value == nullptr || !utf8_valid(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

Response not_shipped(std::string_view method, std::string_view path) {
    return text(501, std::string(method) + " " + std::string(path) + " is not served in this build");
}

// Works on the finished answer and overwrites what the handler set for these headers; paths
// outside the two folders are left as they are.
void framed_by_self(std::string_view path, Response& answer) {
    if (!path.starts_with("/v/") && !path.starts_with("/owner/")) return;
    // A frame's icon keeps the policy it was answered with, which runs nothing.
    const auto own = header(answer.headers, "content-security-policy");
    // Both ends of the path must match and the icon must have come with a policy. "default-src
    // 'none'" then becomes "default-src 'none'; frame-ancestors 'self'"; any other answer has its
    // policy replaced by the frame-ancestors rule alone.
    const bool icon = path.starts_with("/owner/api/frames/") && path.ends_with("/icon");
    set_header(answer.headers, "content-security-policy",
               icon && own ? std::string(*own) + "; frame-ancestors 'self'" : std::string("frame-ancestors 'self'"));
    set_header(answer.headers, "cross-origin-embedder-policy", "credentialless");
    set_header(answer.headers, "cross-origin-resource-policy", "cross-origin");
    // Together with the embedder policy above, this is what lets a browser treat a page as
    // cross-origin isolated; answers under /v/a/ go without it.
    if (!path.starts_with("/v/a/")) set_header(answer.headers, "cross-origin-opener-policy", "same-origin");
}

// Derives what a request would change from its method and path alone, before the outcome is known.
// A PUT to /owner/api/people/7 gives the topic "people" and no space.
std::optional<Announced> announced(std::string_view method, std::string_view path) {
    if (method == "GET" || !path.starts_with(k_owner_api)) return std::nullopt;
    const std::string_view rest = path.substr(k_owner_api.size());
    // Without a further slash, find gives npos and substr takes the whole rest, so
    // /owner/api/people also gives "people".
    const std::string_view topic = rest.substr(0, rest.find('/'));
    if (topic.empty()) return std::nullopt;
    Announced out{std::string(topic), std::nullopt};
    if (topic == "spaces") {
        const auto pieces = split_path(path);
        // A request to the spaces collection itself has too few pieces and announces the topic
        // alone.
        if (pieces.size() > 4) out.space = std::string(pieces[4]);
    }
    return out;
}

Site::Site(std::shared_ptr<daemon::Daemon> d, After after, Blocking blocking, Blocking door)
    : daemon_(std::move(d)),
      after_(std::move(after)),
      blocking_(std::move(blocking)),
      door_(std::move(door)),
      streams_(std::make_shared<Streams>()),
      hosted_(std::make_shared<arbiter_host::Hosted>()) {}

// Without a runner the work is done on the calling thread before this returns, so a caller must
// not count on it being deferred.
void Site::blocking(std::function<void()> work) const {
    if (blocking_) return blocking_(std::move(work));
    work();
}

// Falls back in two steps: the door's own runner, then the general one, then the calling thread.
void Site::door_side(std::function<void()> work) const {
    if (door_) return door_(std::move(work));
    blocking(std::move(work));
}

// The handlers take the Site's address while the routes are added, so it is created in its
// shared_ptr first and never moved afterwards.
std::shared_ptr<Site> full_router(std::shared_ptr<daemon::Daemon> d, After after, Blocking blocking, Blocking door) {
    auto site = std::make_shared<Site>(std::move(d), std::move(after), std::move(blocking), std::move(door));
    // The environment is read once here; a later change to the variable has no effect on this
    // Site. The same value decides the public rows and the report handler, so the two agree.
    const auto log = report_log();
    add_rows(*site, site->router_, public_route_rows(log.has_value()), log);
    add_rows(*site, site->router_, owner_route_rows(), log);
    for (const auto& row : staged_route_rows()) site->router_.stage_over(row.path, row.over);
    return site;
}

Found Site::find(std::string_view method, std::string_view path) const { return router_.find(method, path); }

std::size_t Site::body_limit(const Found& found) const {
    // A path with no route still needs a limit, because its body may be read before the 404 is
    // given.
    return found.route ? found.route->limit : k_default_limit;
}

// Has three outcomes: a StagedBody means the body goes to its file, null means it is read whole as
// usual, and an error is the answer to send without taking the body.
std::expected<std::shared_ptr<StagedBody>, Response> Site::body_room(const Request& request, const Found& found,
                                                                     std::uint64_t length) const {
    // The threshold itself still counts as small: with staged_over at 1000, a body of 1000 bytes
    // gives null and one of 1001 goes on.
    if (!found.route || !found.handler || found.route->staged_over == 0 || length <= found.route->staged_over)
        return nullptr;
    // Nothing reaches the disk before the caller is known.
    if (request.path().starts_with(k_owner_api))
        if (auto principal = extract_principal(*daemon_, request); !principal) return std::unexpected(principal.error());
    const auto address = param(found.params, "address");
    if (!address) return nullptr;
    // A space that takes no file is refused by the handler, as for a body
    // read whole.
    auto file = daemon::upload_staging(*daemon_, *address);
    // The error is dropped on purpose, leaving the handler to give the refusal.
    if (!file) return nullptr;
    auto staged = std::make_shared<StagedBody>();
    staged->file = std::move(*file);
    return staged;
}

void Site::serve(Request request, Respond respond) const {
    // Looked up before the request is moved, since the lookup reads the method and path out of it.
    Found found = router_.find(request.method, request.path());
    serve(std::move(request), std::move(found), std::move(respond));
}

void Site::serve(Request request, Found found, Respond respond) const {
    // A copy, because the request is moved into the handler while the callback below may still
    // need the path afterwards.
    const std::string path(request.path());
    // framed_by_self: every answer under the client's and owner's folders.
    Respond framed = [path, respond = std::move(respond)](Response answer) {
        framed_by_self(path, answer);
        respond(std::move(answer));
    };
    // An unknown path leaves before the announcing layer is added, but still gets the headers.
    if (!found.route) return framed(empty(404));
    if (path.starts_with("/owner/")) {
        // announce: fixed from the request as it arrived, told once the
        // handler's answer is a success.
        if (auto notice = announced(request.method, path))
            framed = [d = daemon_, notice = std::move(*notice), next = std::move(framed)](Response answer) {
                if (answer.status >= 200 && answer.status <= 299) {
                    daemon::tell_changed(*d, notice.topic, std::nullopt);
                    // Only a notice that names a space gets this; the result is ignored, so a
                    // failure here does not change the answer.
                    if (notice.space) (void)daemon::touched(*d, *notice.space, daemon::Exchange::yes, daemon::Push::yes);
                }
                next(std::move(answer));
            };
    }
    // The path is known but not for this method. This and the 413 pass through the announcing
    // layer too, which stays quiet because neither status is in the 200s.
    if (!found.handler) return framed(empty(405));
    // A body of exactly the limit is let through.
    if (request.body.size() > found.route->limit) return framed(text(413, "the request body is too large"));
    (*found.handler)(std::move(request), std::move(found.params), std::move(framed));
}

}  // namespace tarnwick::web
