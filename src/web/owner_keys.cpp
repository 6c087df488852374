/*
 * Reads key names and bodies from owner requests, hands them to the daemon's named-key operations
 * and maps the outcome to a status. Path words are decoded first, then the body is parsed, and
 * only then does the work go to on_daemon. Setting a key and deciding on its use answer with a
 * bare 204 through key_done, so the submitted value is not echoed. The functions are local to this
 * unit and are reached through the table at the end.
 */
#include "web/owner_keys.hpp"

#include <optional>
#include <string>
#include <utility>

#include "daemon/named_keys.hpp"
#include "web/account_bodies.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web {
namespace {

// The result is taken by const reference, so the error is copied here and not moved out.
Response key_done(const Result<void>& done) { return done ? empty(204) : owner_err(done.error()); }

void owner_keys(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        auto view = daemon::keys_view(d);
        return view ? json_200(*view) : owner_err(std::move(view.error()));
    });
}

void owner_set_key(const Site& site, Request&& request, Params&& params, Respond respond) {
    auto name = decoded_param(params, "name", respond);
    // decoded_param is given respond so that it can answer a bad segment itself, which is why this
    // return is bare; a second answer here would be one too many. For the same reason respond must
    // not be moved before the last such check.
    if (!name) return;
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = key_req(*body);
    if (!req) return respond(std::move(req.error()));
    on_daemon(site, std::move(respond), [name = std::move(*name), req = std::move(*req)](daemon::Daemon& d) {
        return key_done(daemon::set_key(d, name, req.description, req.value));
    });
}

void owner_drop_key(const Site& site, Params&& params, Respond respond) {
    auto name = decoded_param(params, "name", respond);
    if (!name) return;
    on_daemon(site, std::move(respond), [name = std::move(*name)](daemon::Daemon& d) {
        auto dropped = daemon::drop_key(d, name);
        if (!dropped) return owner_err(std::move(dropped.error()));
        // Three outcomes are kept apart: an error was mapped above, true means a key was dropped,
        // and false means there was none, which gives 404.
        return empty(*dropped ? 204 : 404);
    });
}

void owner_decide_key(const Site& site, Request&& request, Params&& params, Respond respond) {
    auto name = decoded_param(params, "name", respond);
    if (!name) return;
    auto address = decoded_param(params, "address", respond);
    if (!address) return;
    // The segments are decoded in turn, each with its own stop, so a request with two bad ones
    // still gets one answer.
    auto frame = decoded_param(params, "frame", respond);
    if (!frame) return;
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto granted = key_use_req(*body);
    if (!granted) return respond(std::move(granted.error()));
    // The use is joined from the decoded words, so address "a1" and frame "notes" give "a1/notes".
    // A refusal takes the same way as a grant, with granted false, and also ends in 204.
    on_daemon(site, std::move(respond),
              [name = std::move(*name), use = *address + "/" + *frame, granted = *granted](daemon::Daemon& d) {
                  return key_done(daemon::decide_key(d, name, use, granted));
              });
}

}  // namespace

HandlerTable owner_keys_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_keys",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_keys(*s, std::move(respond)); };
         }},
        {"owner_set_key",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_set_key(*s, std::move(r), std::move(p), std::move(respond));
             };
         }},
        {"owner_drop_key",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_drop_key(*s, std::move(p), std::move(respond));
             };
         }},
        {"owner_decide_key",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_decide_key(*s, std::move(r), std::move(p), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
