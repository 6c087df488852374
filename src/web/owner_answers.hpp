#pragma once
// What the owner handlers share: a JSON answer written as it was built, and
// daemon work run on the blocking side.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/daemon.hpp"
#include "door/line.hpp"
#include "util/json.hpp"
#include "web/body.hpp"
#include "web/http.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// 200 with the value as compact JSON: a view keeps its field order, a free
// map its byte order. Text that is not UTF-8 is written escaped, never
// thrown over.
template <class Json>
Response json_200(const Json& value) {
    Response answer = text(200, to_compact(value));
    set_header(answer.headers, "content-type", std::string(k_json));
    return answer;
}

// A path parameter as the client meant it, percent-decoded and never
// trimmed; none, with the refusal sent, for an escape that names no
// character.
inline std::optional<std::string> decoded_param(const Params& params, std::string_view name,
                                                const Respond& respond) {
    auto word = door::percent_decode(param(params, name).value_or(""));
    if (!word) respond(text(400, std::string(k_bad_escape)));
    return word;
}

// Runs `work` with a strong handle on the daemon on the blocking side and
// answers with the Response it gives; once the daemon is going away, its
// sentence.
template <class Work>
void on_daemon(const Site& site, Respond respond, Work work) {
    site.blocking([d = site.daemon().arc(), respond = std::move(respond), work = std::move(work)]() mutable {
        if (!d) return respond(owner_err(Error{ErrorKind::unavailable, std::string(daemon::k_shut_down)}));
        respond(work(*d));
    });
}

// A handler whose JSON body is read by `read` before `work` runs on the
// daemon with what it read; a body that fails either answers their refusal.
template <class Read, class Work>
Handler with_body(const Site& site, Read read, Work work) {
    return [s = &site, read, work](Request&& r, Params&&, Respond respond) {
        auto body = json_body(r);
        if (!body) return respond(std::move(body.error()));
        auto req = read(*body);
        if (!req) return respond(std::move(req.error()));
        on_daemon(*s, std::move(respond), [work, req = std::move(*req)](daemon::Daemon& d) { return work(d, req); });
    };
}

}  // namespace tarnwick::web
