#include "web/owner_asks.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "daemon/asks.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {
namespace {

Response refused(std::string sentence) { return owner_err(Error{ErrorKind::invalid, std::move(sentence)}); }

Response answer_ask(daemon::Daemon& d, const std::string& address, const std::string& did, const AskAnswer& answer) {
    const auto rows = daemon::ask_rows(d, address);
    const auto found = std::find_if(rows.begin(), rows.end(), [&did](const auto& row) { return row.first == did; });
    if (found == rows.end()) return refused("nobody by that ID asked to join");
    const json& ask = found->second;
    const std::string key = "ask/" + did;
    if (answer.accept) {
        if (answer.role == roles::Role::owner) return refused("an ask is answered with a role below owner");
        std::string name;
        if (ask.is_object())
            if (const auto given = ask.find("name"); given != ask.end() && given->is_string())
                name = given->get<std::string>();
        if (auto added = daemon::put_member(d, address, roles::Member{did, answer.role, std::move(name)}, true);
            !added)
            return owner_err(std::move(added.error()));
        if (auto gone = daemon::write_row_as(d, address, key, std::nullopt, std::nullopt); !gone)
            return owner_err(std::move(gone.error()));
    } else {
        const roles::MemberList roster = daemon::space_members(d, address);
        const roles::Member* me = roster.role_of(d.user_did());
        if (!me || (me->role != roles::Role::admin && me->role != roles::Role::owner))
            return refused("answering a request takes the manager role");
        if (!ask.is_object()) return refused("that ask cannot be read");
        json declined = ask;
        declined["declined"] = d.env().now_ms() / 1000;
        if (auto written = daemon::write_row_as(d, address, key, to_compact(declined), std::nullopt); !written)
            return owner_err(std::move(written.error()));
    }
    daemon::tell_changed(d, "waiting", std::nullopt);
    return empty(204);
}

}  // namespace

void owner_asks(const Site& site, std::string address, Respond respond) {
    on_daemon(site, std::move(respond), [address = std::move(address)](daemon::Daemon& d) {
        json out = json::object();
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
