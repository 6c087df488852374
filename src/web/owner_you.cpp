/*
 * Answers the owner's routes about this device and its person: the overview of the instance, the
 * default frames, the display settings, the tools and the `ask` request. Those that take a body or
 * an encoded path value check it first, so a refused request never reaches the daemon, and then do
 * their work through `on_daemon`. Most failures become answers through `owner_err`; removing a
 * tool and asking have their own status codes and plain-text sentences. `conjure_answer` and
 * `passed_content_type` prepare a reply produced elsewhere before it is sent on.
 */
#include "web/owner_you.hpp"

#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/keeper_settings.hpp"
#include "daemon/me_view.hpp"
#include "door/line.hpp"
#include "model/keeper.hpp"
#include "vault/profile_file.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {
namespace {

// Sets the content type again after `text`, so that these answers carry exactly `text/plain`.
Response plain(int status, std::string body) {
    Response answer = text(status, body);
    set_header(answer.headers, "content-type", "text/plain");
    return answer;
}

// Starts from the daemon's view of the instance and adds what depends on this request, the
// caller's grant and whether it is remote, along with a few device settings.
void owner_me(const Site& site, Request&& request, Respond respond) {
    const daemon::Principal who = request.principal.value_or(daemon::Principal{});
    // Only the door's OWNER verb marks a request with its line; false says
    // the line came from another machine.
    const bool remote = request.door_line.has_value() && !*request.door_line;
    // Only the two values needed are captured, so the request is not kept for the later work.
    on_daemon(site, std::move(respond), [who, remote](daemon::Daemon& d) {
        daemon::MeView view = daemon::instance(d);
        view["grant"] = std::string(daemon::to_string(who.grant));
        view["this_device"] = daemon::this_device(d).serialize();
        view["remote"] = remote;
        view["remote_room"] = daemon::remote_room_json(daemon::remote_room(d));
        view["os_notify"] = vault::profile_flag(d.dir(), "os_notify");
        // Keys were added in the order of the code above, so they are put in key order just before
        // sending.
        return json_200(daemon::in_key_order(view));
    });
}

// Sets which frame is the default for a kind. The answer repeats the request's own values once the
// daemon has accepted them.
void owner_set_default(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = default_req(*body);
    if (!req) return respond(std::move(req.error()));
    on_daemon(site, std::move(respond), [req = std::move(*req)](daemon::Daemon& d) {
        if (auto set = daemon::set_default(d, req.kind, req.frame); !set) return owner_err(std::move(set.error()));
        // An ordered object writes keys in the order they are added, so the order of these lines
        // is the order in the response.
        ordered_json out = ordered_json::object();
        out["frame"] = req.frame;
        out["kind"] = req.kind;
        return json_200(out);
    });
}

void owner_set_display(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto display = keeper::Display::deserialize(*body);
    // Valid JSON that does not fit the display settings is answered 422 with the parser's message,
    // separately from a body that `json_body` refuses.
    if (!display) return respond(text(422, display.error().message));
    // The lambda is `mutable` because it moves its captured display into the daemon call; a
    // captured value is otherwise const and would be copied. The answer is built from what the
    // daemon returns, not from the body.
    on_daemon(site, std::move(respond), [display = std::move(*display)](daemon::Daemon& d) mutable {
        auto stored = daemon::set_display(d, std::move(display));
        return stored ? json_200(stored->serialize()) : owner_err(std::move(stored.error()));
    });
}

void owner_set_tools(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto frames = tools_req(*body);
    if (!frames) return respond(std::move(frames.error()));
    on_daemon(site, std::move(respond), [frames = std::move(*frames)](daemon::Daemon& d) {
        auto listed = daemon::set_tools(d, frames);
        if (!listed) return owner_err(std::move(listed.error()));
        ordered_json out = ordered_json::object();
        // The list sent back is the one `set_tools` returns, which lets the caller see the result
        // and not just its own input.
        out["tools"] = daemon::tools_json(*listed);
        return json_200(out);
    });
}

// Needs two inputs: the address from the path, percent-decoded here, and the tool from the body.
// The address is checked first, so a bad escape is reported even when the body is also wrong.
void owner_tool_for(const Site& site, Request&& request, std::string raw_address, Respond respond) {
    auto address = door::percent_decode(raw_address);
    if (!address) return respond(text(400, std::string(k_bad_escape)));
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto tool = tool_req(*body);
    if (!tool) return respond(std::move(tool.error()));
    on_daemon(site, std::move(respond), [address = std::move(*address), tool = std::move(*tool)](daemon::Daemon& d) {
        auto opened = daemon::tool_for(d, tool, address);
        if (!opened) return owner_err(std::move(opened.error()));
        ordered_json out = ordered_json::object();
        out["fragment"] = opened->fragment;
        out["home"] = opened->home;
        out["id"] = opened->id;
        return json_200(out);
    });
}

// Separates a failed call from an outcome. A failure goes through `owner_err`, while the three
// outcomes of a completed call give 204, 404 or 409.
void owner_remove_tool(const Site& site, std::string raw_id, Respond respond) {
    auto id = door::percent_decode(raw_id);
    if (!id) return respond(text(400, std::string(k_bad_escape)));
    on_daemon(site, std::move(respond), [id = std::move(*id)](daemon::Daemon& d) {
        auto removed = daemon::remove_tool(d, id);
        if (!removed) return owner_err(std::move(removed.error()));
        switch (removed->kind) {
            case daemon::Removal::removed: return empty(204);
            case daemon::Removal::not_found: return plain(404, "no frame called " + id + " on this device");
            // A refusal leaves the switch and takes the 409 below, with the daemon's own sentence
            // as the body.
            case daemon::Removal::refused: break;
        }
        return plain(409, removed->sentence);
    });
}

// The body is handed on unparsed, so invalid JSON is not refused here. Both success and failure
// are shaped by `conjure_answer`.
void owner_ask(const Site& site, Request&& request, Respond respond) {
    on_daemon(site, std::move(respond),
              [body = std::move(request.body)](daemon::Daemon& d) { return conjure_answer(daemon::ask(d, body)); });
}

std::string path_param(const Params& p, std::string_view name) { return std::string(param(p, name).value_or("")); }

}  // namespace

// Accepts a content type only when it is not empty, is no longer than `k_passed_type_bytes` and
// holds only printable ASCII. `text/html` passes unchanged, while `text/html` followed by a
// carriage return (0x0D, below 0x20) becomes `application/octet-stream`. Without this a line break
// could end up inside a response header.
std::string passed_content_type(std::string_view given) {
    bool visible = !given.empty() && given.size() <= k_passed_type_bytes;
    // Bytes above 0x7F fail whether `char` is signed or not: as negative numbers they are below
    // 0x20, as positive ones above 0x7E.
    for (char c : given) visible = visible && c >= 0x20 && c <= 0x7E;
    return visible ? std::string(given) : std::string("application/octet-stream");
}

// Turns the result of an ask into a response. No answer at all gives 502 with a plain sentence; an
// answer that did arrive keeps its body and its status where that is usable.
Response conjure_answer(Result<daemon::ConjureAnswer> asked) {
    if (!asked) return plain(502, "conjure: " + asked.error().message);
    Response answer;
    // Only three-digit statuses are passed on: 404 stays 404, while 0 or 1000 becomes 502. The
    // body is kept in either case.
    answer.status = asked->status >= 100 && asked->status <= 999 ? asked->status : 502;
    answer.body = std::move(asked->body);
    set_header(answer.headers, "content-type", passed_content_type(asked->content_type));
    // Tells browsers to keep to the declared type instead of guessing one from the body, which
    // matters most when the type was replaced above.
    set_header(answer.headers, "x-content-type-options", "nosniff");
    return answer;
}

HandlerTable owner_you_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_me",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) { owner_me(*s, std::move(r), std::move(respond)); };
         }},
        {"owner_set_default",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_set_default(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_set_display",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_set_display(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_set_tools",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_set_tools(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_tool_for",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 // `path_param` gives the raw value; the decoding, and the 400 for a bad escape,
                 // are left to the function called.
                 owner_tool_for(*s, std::move(r), path_param(p, "address"), std::move(respond));
             };
         }},
        {"owner_remove_tool",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_remove_tool(*s, path_param(p, "id"), std::move(respond));
             };
         }},
        {"owner_ask",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) { owner_ask(*s, std::move(r), std::move(respond)); };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
