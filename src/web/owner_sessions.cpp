/*
 * Adds, renames and drops the sessions of a space, reads their logs and runs named actions on
 * them. A request is decoded and checked first, then its values are copied or moved into a task
 * for on_daemon, where the daemon's result becomes the answer. Whether a person or an agent asked
 * is settled before that hand-over, because the task does not carry the request. Adding and acting
 * each go through a helper that picks the daemon call; several routes answer with the space's view
 * so the client can redraw from it.
 */
#include "web/owner_sessions.hpp"

#include <array>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/principal.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/views.hpp"
#include "util/utf8.hpp"
#include "web/owner_answers.hpp"
#include "web/session_bodies.hpp"

namespace tarnwick::web {
namespace {

// Every grant but agent counts as the person. A request without a principal is judged by the grant
// of a default Principal.
bool asked_by_person(const Request& request) {
    return request.principal.value_or(daemon::Principal{}).grant != daemon::Grant::agent;
}

// The session of `frame` that comes last in a view's sessions: the one an
// add just made.
std::optional<std::string> newest_session_of(const json& view, std::string_view frame) {
    const auto sessions = view.find("sessions");
    if (sessions == view.end() || !sessions->is_array()) return std::nullopt;
    // Walks from the back, so a frame added twice gives its latest session: with clock/1, notes/2,
    // clock/3, asking for clock gives 3. The object check must come first, since value() throws on
    // anything else, and the string check keeps get from throwing.
    for (auto it = sessions->rbegin(); it != sessions->rend(); ++it)
        if (it->is_object() && it->value("frame", json()) == frame && it->value("id", json()).is_string())
            return it->at("id").get<std::string>();
    return std::nullopt;
}

// Points the session at `open`, then the space's view read afresh.
Response pointed_then_view(daemon::Daemon& d, const std::string& address, const std::string& id,
                          const std::string& open) {
    // The session exists by now and is not taken back: when pointing it fails, the client gets an
    // error although the session was added.
    if (auto pointed = daemon::set_session_open(d, address, id, open); !pointed)
        return owner_err(std::move(pointed.error()));
    auto view = daemon::info_of(d, address);
    return view ? json_200(*view) : owner_err(std::move(view.error()));
}

// Picks one of three ways in this order: a folder when there is a path, a copy kept in the space,
// or a plain library session. A folder takes neither `open` nor `title` from the request, and the
// title is used by the last way alone.
Response adding_session(daemon::Daemon& d, const std::string& address, const FrameReq& req, bool asked,
                     bool as_frame) {
    if (req.path) {
        auto ran = daemon::run_folder(d, address, *req.path, as_frame, asked);
        return ran ? json_200(*ran) : owner_err(std::move(ran.error()));
    }
    const std::string frame(trim_unicode_space(req.frame));
    // Asking to keep a frame that may not be kept is no error; it falls through to the plain add
    // below.
    if (req.keep && daemon::may_be_kept(d, frame)) {
        auto kept = daemon::keep_in_space(d, address, frame, asked);
        if (!kept) return owner_err(std::move(kept.error()));
        // keep_in_space does not answer with a view but with an object that may hold the new
        // session's id. Without a text id, or without `open`, the space's view is answered
        // unpointed.
        const auto id = kept->find("id");
        if (req.open && id != kept->end() && id->is_string())
            return pointed_then_view(d, address, id->get<std::string>(), *req.open);
        auto view = daemon::info_of(d, address);
        return view ? json_200(*view) : owner_err(std::move(view.error()));
    }
    auto added = daemon::add_session(d, address, frame, req.title);
    if (!added) return owner_err(std::move(added.error()));
    if (!req.open) return json_200(*added);
    // add_session gives back the whole view, not the new id, so the id is searched for by the
    // trimmed frame name that was added. If none is found, the add still counts and its view is
    // answered.
    const auto newest = newest_session_of(*added, frame);
    if (!newest) return json_200(*added);
    return pointed_then_view(d, address, *newest, *req.open);
}

void owner_add_session(const Site& site, Request&& request, const Params& params, Respond respond) {
    // decoded_param is handed respond so that it can answer a bad path word itself; on an empty
    // result the caller just returns, here and in the routes below.
    const auto address = decoded_param(params, "address", respond);
    if (!address) return;
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = frame_req(*body);
    if (!req) return respond(std::move(req.error()));
    // The runtime is looked at for a folder alone; without a path, even an unknown runtime word
    // passes unnoticed.
    bool as_frame = false;
    if (req->path) {
        auto runs = runs_as_frame(req->runtime);
        if (!runs) return respond(std::move(runs.error()));
        as_frame = *runs;
    }
    // Read now, because the task below captures this flag and not the request.
    const bool asked = asked_by_person(request);
    on_daemon(site, std::move(respond), [address = *address, req = std::move(*req), asked, as_frame](daemon::Daemon& d) {
        return adding_session(d, address, req, asked, as_frame);
    });
}

void owner_session_title(const Site& site, Request&& request, const Params& params, Respond respond) {
    const auto address = decoded_param(params, "address", respond);
    if (!address) return;
    const auto id = decoded_param(params, "id", respond);
    if (!id) return;
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto title = title_req(*body);
    if (!title) return respond(std::move(title.error()));
    on_daemon(site, std::move(respond), [address = *address, id = *id, title = std::move(*title)](daemon::Daemon& d) {
        auto view = daemon::set_session_title(d, address, id, title);
        return view ? json_200(*view) : owner_err(std::move(view.error()));
    });
}

void owner_drop_session(const Site& site, const Params& params, Respond respond) {
    const auto address = decoded_param(params, "address", respond);
    if (!address) return;
    const auto id = decoded_param(params, "id", respond);
    if (!id) return;
    on_daemon(site, std::move(respond), [address = *address, id = *id](daemon::Daemon& d) {
        auto view = daemon::drop_session(d, address, id);
        return view ? json_200(*view) : owner_err(std::move(view.error()));
    });
}

// Never fails: a space or session not here reads as no lines, not running.
void owner_session_logs(const Site& site, const Params& params, Respond respond) {
    const auto address = decoded_param(params, "address", respond);
    if (!address) return;
    const auto id = decoded_param(params, "id", respond);
    if (!id) return;
    on_daemon(site, std::move(respond), [address = *address, id = *id](daemon::Daemon& d) {
        return json_200(daemon::frame_logs(d, address, id));
    });
}

// A new action needs an enumerator, a row in the table with its size raised, and a case in
// run_session_action. If the person alone may ask for it, or it takes a device, the checks in
// owner_session_action need it too.
enum class SessionAction { run, pin, unpin, reload, logs, host, unhost, list, unlist };
constexpr std::array<std::pair<std::string_view, SessionAction>, 9> k_session_actions = {{
    {"run", SessionAction::run},
    {"pin", SessionAction::pin},
    {"unpin", SessionAction::unpin},
    {"reload", SessionAction::reload},
    {"logs", SessionAction::logs},
    {"host", SessionAction::host},
    {"unhost", SessionAction::unhost},
    {"list", SessionAction::list},
    {"unlist", SessionAction::unlist},
}};

// The match is exact: `pin` gives SessionAction::pin, while `Pin` or an empty word gives nothing.
std::optional<SessionAction> session_action_named(std::string_view word) {
    for (const auto& [name, action] : k_session_actions)
        if (name == word) return action;
    return std::nullopt;
}

// For actions with nothing to show: success is a bare 204.
Response action_done(Result<void> result) { return result ? empty(204) : owner_err(std::move(result.error())); }

Response run_session_action(daemon::Daemon& d, SessionAction action, const std::string& address, const std::string& id,
                    const std::optional<std::string>& device) {
    switch (action) {
        case SessionAction::run: {
            // The answer's shape depends on the device: without one the session runs here and the
            // space's view comes back; with one, the answer is the device and id that run_on
            // reports.
            if (!device) {
                auto view = daemon::run_here(d, address, id);
                return view ? json_200(*view) : owner_err(std::move(view.error()));
            }
            auto ran = daemon::run_on(d, address, id, *device);
            // An unavailable device gets 503 with its message; this must stand before the general
            // refusal, which would otherwise take it.
            if (!ran && ran.error().kind == ErrorKind::unavailable) return text(503, ran.error().message);
            if (!ran) return owner_err(std::move(ran.error()));
            ordered_json out = ordered_json::object();
            out["device"] = ran->device;
            out["id"] = ran->id;
            return json_200(out);
        }
        case SessionAction::pin: return action_done(daemon::pin_session(d, address, id, true));
        case SessionAction::unpin: return action_done(daemon::pin_session(d, address, id, false));
        case SessionAction::reload: return action_done(daemon::reload_session(d, address, id));
        case SessionAction::logs: return json_200(daemon::frame_logs(d, address, id));
        case SessionAction::host: return action_done(daemon::offer_host(d, address, id));
        case SessionAction::unhost: return action_done(daemon::withdraw_host(d, address, id));
        // owner_session_action has already refused list and unlist without a device, so the empty
        // fallback is not reached from there.
        case SessionAction::list: return action_done(daemon::list_host(d, address, id, device.value_or(""), true));
        case SessionAction::unlist: return action_done(daemon::list_host(d, address, id, device.value_or(""), false));
    }
    // Each enumerator returns above; this covers a value outside the enum.
    return empty(404);
}

// Refusals come in a fixed order: an unknown action 404, an agent asking for hosting 403, a
// missing device 400, and then the address and id.
void owner_session_action(const Site& site, Request&& request, const Params& params, Respond respond) {
    const auto word = door::percent_decode(param(params, "action").value_or(""));
    const auto action = word ? session_action_named(*word) : std::nullopt;
    if (!action) return respond(empty(404));
    // `unhost` is left out on purpose of the check: an agent may withdraw a host but not offer or
    // list one.
    const bool hosting = *action == SessionAction::host || *action == SessionAction::list || *action == SessionAction::unlist;
    if (hosting && !asked_by_person(request)) return respond(text(403, "hosting is the person's to decide"));
    std::optional<std::string> device;
    // For the other actions the body is not looked at. `run` may go without a device, which means
    // here; list and unlist may not.
    if (*action == SessionAction::run || *action == SessionAction::list || *action == SessionAction::unlist)
        device = action_device(request.body);
    if ((*action == SessionAction::list || *action == SessionAction::unlist) && !device)
        return respond(text(400, "device: the device to list"));
    const auto address = decoded_param(params, "address", respond);
    if (!address) return;
    const auto id = decoded_param(params, "id", respond);
    if (!id) return;
    on_daemon(site, std::move(respond),
              [action = *action, address = *address, id = *id, device = std::move(device)](daemon::Daemon& d) {
                  return run_session_action(d, action, address, id, device);
              });
}

}  // namespace

HandlerTable owner_sessions_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_add_session",
         [](const Site& site) -> Handler {
             // The handler holds a pointer to the site, which must outlive it. Params stay with
             // the handler and are lent by reference, so the routes copy what their tasks need.
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_add_session(*s, std::move(r), p, std::move(respond));
             };
         }},
        {"owner_session_title",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_session_title(*s, std::move(r), p, std::move(respond));
             };
         }},
        {"owner_drop_session",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_drop_session(*s, p, std::move(respond));
             };
         }},
        {"owner_session_logs",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_session_logs(*s, p, std::move(respond));
             };
         }},
        // The logs action: its literal path is matched before `{action}`.
        {"owner_session_action_logs",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_session_logs(*s, p, std::move(respond));
             };
         }},
        {"owner_session_action",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_session_action(*s, std::move(r), p, std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
