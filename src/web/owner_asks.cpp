/*
 * Lists the asks waiting at a space and answers one of them. Both routes copy their path words
 * into strings the job owns, then do their work through `on_daemon`. The answering route also
 * parses its body first, so a malformed one is refused without reaching the daemon.
 */
#include "web/owner_asks.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "daemon/asks.hpp"
#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/rows/rows.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {
namespace {

// Passes the role along for a decline as well as an accept; what either does to the stored ask is
// left to the daemon.
Response answer_ask(daemon::Daemon& d, const std::string& address, const std::string& did, const AskAnswer& answer) {
    if (auto done = daemon::answer_ask(d, address, did, answer.accept, answer.role); !done)
        return owner_err(std::move(done.error()));
    return empty(204);
}

}  // namespace

void owner_asks(const Site& site, std::string address, Respond respond) {
    on_daemon(site, std::move(respond), [address = std::move(address)](daemon::Daemon& d) {
        json out = json::object();
        // Both values are gathered in the same job. The plain `json` orders its keys by bytes, so
        // `asks` is written before `on` although it is set second.
        out["on"] = daemon::requests_on(d, address);
        out["asks"] = daemon::asks(d, address);
        return json_200(out);
    });
}

void owner_answer_ask(const Site& site, std::string address, std::string did, Request&& request,
                      Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto answer = ask_answer(*body);
    if (!answer) return respond(std::move(answer.error()));
    // The work may start after this function has returned, so the closure takes over the strings
    // and a copy of the answer and keeps no reference to the request.
    on_daemon(site, std::move(respond),
              [address = std::move(address), did = std::move(did), answer = *answer](daemon::Daemon& d) {
                  return answer_ask(d, address, did, answer);
              });
}

HandlerTable owner_asks_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_asks",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 // The parameter is used as the router gives it, without the percent-decoding that
                 // `decoded_param` does. A missing one becomes "", which is passed on like any
                 // other address.
                 owner_asks(*s, std::string(param(p, "address").value_or("")), std::move(respond));
             };
         }},
        {"owner_answer_ask",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_answer_ask(*s, std::string(param(p, "address").value_or("")),
                                  std::string(param(p, "did").value_or("")), std::move(r), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
