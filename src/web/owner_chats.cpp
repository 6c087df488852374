/*
 * Answers four chat routes by turning the path word and the JSON body into plain values, then
 * handing on_daemon a job that makes the reply. A check that fails answers before the job is
 * handed over, so a malformed request never touches the daemon.
 */
#include "web/owner_chats.hpp"

#include <utility>

#include "daemon/chats/chats.hpp"
#include "daemon/daemon.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web {
namespace {

// Shared by starting and opening a chat, so both give the seat as JSON or the refusal through
// owner_err.
Response chat_seat_answer(Result<ordered_json> seat) {
    return seat ? json_200(*seat) : owner_err(std::move(seat.error()));
}

}  // namespace

HandlerTable owner_chats_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_chats",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 on_daemon(*s, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::chats(d)); });
             };
         }},
        {"owner_chat_with",
         [](const Site& site) -> Handler {
             return with_body(
                 site, [](const json& body) { return text_field(body, "did"); },
                 [](daemon::Daemon& d, const std::string& did) { return chat_seat_answer(daemon::chat_with(d, did)); });
         }},
        {"owner_open_chat",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 const auto address = decoded_param(p, "address", respond);
                 // decoded_param was given respond for the failing case, so nothing is sent here.
                 if (!address) return;
                 on_daemon(*s, std::move(respond), [address = *address](daemon::Daemon& d) {
                     return chat_seat_answer(daemon::open_chat(d, address));
                 });
             };
         }},
        {"owner_quiet_chat",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 const auto address = decoded_param(p, "address", respond);
                 if (!address) return;
                 auto body = json_body(r);
                 if (!body) return respond(std::move(body.error()));
                 auto on = on_req(*body);
                 if (!on) return respond(std::move(on.error()));
                 // address and on are copied into the job because it may run after this handler
                 // has returned and its locals are gone.
                 on_daemon(*s, std::move(respond), [address = *address, on = *on](daemon::Daemon& d) {
                     auto set = daemon::set_quiet(d, address, on);
                     // Success has no view to send, so it is an empty 204.
                     return set ? empty(204) : owner_err(std::move(set.error()));
                 });
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
