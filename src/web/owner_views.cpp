/*
 * Answers the routes for the storage share and for showing files in the desktop's file manager.
 * Routes with a body go through `with_body`, which pairs a reader of the body with a function that
 * does the work; the others call `on_daemon` directly. Routes that show something answer 204, as
 * there is nothing to send back.
 */
#include "web/owner_views.hpp"

#include <utility>

#include "daemon/desktop_show.hpp"
#include "daemon/storage.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web {
namespace {

constexpr std::string_view k_not_revealable = "only what a space holds, or a frame folder, can be shown";

Response set_storage(daemon::Daemon& d, std::uint32_t pct) {
    auto set = daemon::set_storage_pct(d, pct);
    if (!set) return owner_err(std::move(set.error()));
    // The view is built after the change, so the caller sees the new share without a second
    // request.
    return json_200(daemon::storage_view(d));
}

Response reveal(daemon::Daemon& d, const std::string& path) {
    // This check has to come first: `show_on_disk` is given the path alone, without the daemon,
    // and so cannot tell whether a space holds it.
    if (!daemon::revealable(d, path)) return owner_err(Error{ErrorKind::forbidden, std::string(k_not_revealable)});
    auto shown = daemon::show_on_disk(path);
    return shown ? empty(204) : owner_err(std::move(shown.error()));
}

}  // namespace

HandlerTable owner_views_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_storage",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 on_daemon(*s, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::storage_view(d)); });
             };
         }},
        {"owner_set_storage", [](const Site& site) -> Handler { return with_body(site, storage_req, set_storage); }},
        {"owner_show_log",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 on_daemon(*s, std::move(respond), [](daemon::Daemon& d) {
                     // No path is taken from the request here, so the `revealable` check does not
                     // apply.
                     auto shown = daemon::reveal_log(d);
                     return shown ? empty(204) : owner_err(std::move(shown.error()));
                 });
             };
         }},
        {"owner_reveal", [](const Site& site) -> Handler { return with_body(site, reveal_req, reveal); }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
