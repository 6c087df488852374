/*
 * Carries a file pick between two clients through the daemon. A page's ask gets an id back, the
 * tray takes the ask and posts the chosen paths under that id, and the page reads the state with
 * the same id. Measuring a typed path stands apart: it needs no id and no daemon, only the file
 * system.
 */
#include "web/owner_pick.hpp"

#include <sys/stat.h>

#include <utility>

#include "daemon/chooser.hpp"
#include "daemon/daemon.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {
namespace {

constexpr std::string_view k_no_chooser =
    "no chooser on this machine — start Tarnwick from the tray, or type the path";
constexpr std::string_view k_whole_path = "type the whole path, from the root: /Users/you/…";

void owner_pick_ask(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = pick_ask(*body);
    if (!req) return respond(std::move(req.error()));
    // Mutable because the title is moved out of the captured request; the closure is good for one
    // run.
    on_daemon(site, std::move(respond), [req = std::move(*req)](daemon::Daemon& d) mutable {
        // Checked before the ask is made, so no pick is left waiting when there is no chooser to
        // show it. The refusal points the person to typing the path.
        if (!d.chooser.load()) return owner_err(Error{ErrorKind::invalid, std::string(k_no_chooser)});
        auto id = daemon::ask_pick(d, std::move(req.title), req.mode);
        if (!id) return owner_err(std::move(id.error()));
        json answer = json::object();
        answer["id"] = std::move(*id);
        return json_200(answer);
    });
}

// The tray's take: {"id", "mode", "title"} in that order, or null.
void owner_pick(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        const auto shown = daemon::take_pick(d);
        // Nothing waiting is a 200 with null, so a tray that asks repeatedly does not have to
        // treat an idle turn as a failure.
        if (!shown) return json_200(ordered_json(nullptr));
        ordered_json answer = ordered_json::object();
        answer["id"] = shown->id;
        answer["mode"] = std::string(pick::mode_text(shown->mode));
        answer["title"] = shown->title;
        return json_200(answer);
    });
}

void owner_pick_answer(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = pick_answer(*body);
    if (!req) return respond(std::move(req.error()));
    // Measures before it takes the chooser's lock: on the blocking side.
    on_daemon(site, std::move(respond), [req = std::move(*req)](daemon::Daemon& d) {
        // The id ties the paths to the ask they belong to; a refusal from the daemon goes back to
        // the tray as an error.
        auto answered = daemon::answer_pick(d, req.id, req.paths);
        if (!answered) return owner_err(std::move(answered.error()));
        json answer = json::object();
        answer["ok"] = true;
        return json_200(answer);
    });
}

void owner_pick_state(const Site& site, const Params& params, Respond respond) {
    // As the early return shows, an empty result has been answered already, and `respond` must not
    // be used again.
    auto id = decoded_param(params, "id", respond);
    if (!id) return;
    on_daemon(site, std::move(respond),
              [id = std::move(*id)](daemon::Daemon& d) { return json_200(daemon::pick_state(d, id).serialize()); });
}

void owner_pick_measure(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto path = measure_req(*body);
    if (!path) return respond(std::move(path.error()));
    // Goes to the blocking side directly and not through `on_daemon`, as no daemon state is
    // involved. The closure therefore has to call `respond` itself, once on either path.
    site.blocking([respond = std::move(respond), path = std::move(*path)] {
        if (auto problem = typed_path_problem(path)) return respond(owner_err(Error{ErrorKind::invalid, *problem}));
        // One path is measured, yet the answer is an array holding that single entry.
        ordered_json answer = ordered_json::array();
        answer.push_back(pick::measure(path).serialize());
        respond(json_200(answer));
    });
}

}  // namespace

std::optional<std::string> typed_path_problem(const std::string& path) {
    // Tested before the file system is touched: a relative path would be looked up from this
    // process's own working directory, not the person's. So "docs/a" and an empty path are both
    // refused here.
    if (!path.starts_with('/')) return std::string(k_whole_path);
    // `stat` follows links, so a link whose target is gone counts as nothing there. So does a path
    // that cannot be looked up for some other reason, such as a folder on the way that may not be
    // searched.
    struct stat info {};
    // A NUL would cut the path short where the system reads it.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0) return "nothing at " + path;
    return std::nullopt;
}

// The functions behind these entries are local to this file, so the table is the way to reach
// them. The handlers hold the Site by address and must not outlive it.
HandlerTable owner_pick_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_pick_ask",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_pick_ask(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_pick",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_pick(*s, std::move(respond)); };
         }},
        {"owner_pick_answer",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_pick_answer(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_pick_state",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_pick_state(*s, p, std::move(respond));
             };
         }},
        {"owner_pick_measure",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_pick_measure(*s, std::move(r), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
