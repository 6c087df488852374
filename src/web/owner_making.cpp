/*
 * Answers owner API requests to make, adopt, read and rewrite frames, and to fetch their icons.
 * Each handler checks its path id, query or body first and answers a bad one at once. Only then
 * does it pass a lambda to on_daemon, which owns copies or moved values of what the daemon work
 * needs and holds nothing of the request. Whether the caller's grant is agent decides how a new
 * frame is marked and which consent an adopted or rewritten one is held to.
 */
#include "web/owner_making.hpp"

#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/principal.hpp"
#include "daemon/sessions/sessions.hpp"
#include "door/session_view.hpp"
#include "frames/manifest.hpp"
#include "util/files.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {
namespace {

// A FrameFailure holds either a NeedsConsent or a plain Error, and each goes to its own owner_err
// overload. std::get throws on any other alternative, so one added to the variant needs its own
// branch here.
Response frame_err(daemon::FrameFailure failure) {
    if (auto* consent = std::get_if<library::NeedsConsent>(&failure)) return owner_err(std::move(*consent));
    return owner_err(std::get<Error>(std::move(failure)));
}

// A request that carries no principal is taken as a default-constructed one, so the handlers below
// then act on that type's default grant and frame.
daemon::Principal caller(const Request& request) { return request.principal.value_or(daemon::Principal{}); }

void owner_make(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = make_req(*body);
    if (!req) return respond(std::move(req.error()));
    const daemon::Principal who = caller(request);
    on_daemon(site, std::move(respond), [who, req = std::move(*req)](daemon::Daemon& d) {
        // Pairs the principal's frame, read below as conjured_by, with whether the grant is agent.
        const daemon::Maker maker{who.frame, who.grant == daemon::Grant::agent};
        // Without a space the frame goes into the library and req.frame is not looked at. A
        // failure here may be a demand for consent, so it goes through frame_err.
        if (!req.space) {
            auto made = daemon::make_in_library(d, maker, req.name, req.files);
            if (!made) return frame_err(std::move(made.error()));
            return json_200(library::to_json(*made));
        }
        // A space with a frame id changes that frame and leaves req.name unused; a space alone
        // makes a new frame. So space A with frame F rewrites F in A, while space A alone makes
        // one called req.name there. The last argument of make_in_space is true for everyone but
        // an agent.
        auto held = req.frame ? daemon::change_in_space(d, maker, *req.space, *req.frame, req.files)
                              : daemon::make_in_space(d, maker.conjured_by, *req.space, req.name, req.files,
                                                      !maker.agent);
        if (!held) return owner_err(std::move(held.error()));
        return json_200(*held);
    });
}

void owner_adopt_zip(const Site& site, Request&& request, Respond respond) {
    // The result has two layers: a malformed query is an error, answered here, while a query that
    // gives no access is an empty optional and becomes a default Access below.
    auto given = consent_query(request.query());
    if (!given) return respond(std::move(given.error()));
    const daemon::Principal who = caller(request);
    on_daemon(site, std::move(respond),
              [agent = who.grant == daemon::Grant::agent, access = given->value_or(manifest::Access{}),
               archive = std::move(request.body)](daemon::Daemon& d) {
                  // An agent is held to the agent's consent whatever it sends;
                  // anyone else to what they allowed, nothing when they sent none.
                  const library::Consent consent =
                      agent ? library::Consent::no_whole_network() : library::Consent::allowed(access);
                  auto adopted = daemon::adopt_zip(d, archive, consent);
                  if (!adopted) return frame_err(std::move(adopted.error()));
                  return json_200(library::to_json(*adopted));
              });
}

void owner_tool_files(const Site& site, const Params& params, Respond respond) {
    auto id = decoded_param(params, "id", respond);
    // decoded_param was handed respond to answer a bad id itself, so this return must not answer a
    // second time.
    if (!id) return;
    on_daemon(site, std::move(respond), [id = std::move(*id)](daemon::Daemon& d) {
        auto files = daemon::frame_files_json(d, id);
        if (!files) return owner_err(std::move(files.error()));
        // frame_files_json hands back finished JSON text, so it becomes the body as it stands,
        // with the content type set by hand, instead of going through json_200 like a value still
        // to be serialised.
        Response answer{200, {{"content-type", std::string(k_json)}}, std::move(*files)};
        return answer;
    });
}

void owner_set_tool_files(const Site& site, Request&& request, const Params& params, Respond respond) {
    auto id = decoded_param(params, "id", respond);
    if (!id) return;
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto files = files_req(*body);
    if (!files) return respond(std::move(files.error()));
    const daemon::Principal who = caller(request);
    on_daemon(site, std::move(respond),
              [who, id = std::move(*id), files = std::move(*files)](daemon::Daemon& d) {
                  // An agent gets the same no_whole_network consent as in owner_adopt_zip. For
                  // anyone else the two differ: adopting a zip is held to the access in the query,
                  // while rewriting a frame goes through as unchecked.
                  const library::Consent consent = who.grant == daemon::Grant::agent
                                                       ? library::Consent::no_whole_network()
                                                       : library::Consent::unchecked();
                  auto written = daemon::set_tool_files(d, id, files, consent, rewriter(who));
                  if (!written) return frame_err(std::move(written.error()));
                  return empty(204);
              });
}

// Finds the frame's folder, then its icon's name, then the file behind that name. A failure at
// each of these steps is a 404, so the caller sees no server error for a frame without a usable
// icon.
Response icon_answer(daemon::Daemon& d, const std::string& id) {
    const auto folder = daemon::frame_folder(d, id);
    if (!folder) return text(404, "no such frame");
    const auto icon = manifest::icon_file(*folder);
    if (!icon) return text(404, "this frame has no icon file");
    // The name is resolved the way the door resolves a request: an icon named icon.png is asked
    // for as "GET /icon.png".
    door::Reply reply = door::respond(*folder, "GET /" + *icon);
    // Bytes come with the door's own status and body, which are passed on without the icon headers
    // set below.
    if (auto* bytes = std::get_if<door::Reply::Bytes>(&reply.form)) return text(bytes->status, std::move(bytes->body));
    const auto* file = std::get_if<door::Reply::File>(&reply.form);
    if (!file) return text(404, "not found");
    // The door only names the file, so it is read here; one that cannot be read is a 404 as well.
    auto read = read_file(file->path, d.env());
    if (!read) return text(404, "not found");
    Response answer = text(200, std::move(*read));
    set_header(answer.headers, "content-type", file->content_type);
    // An SVG opened directly in a browser is a document, not just a picture, so these headers
    // matter even when the type is right. The policy still lets its inline styles work.
    set_header(answer.headers, "content-security-policy", std::string(k_icon_policy));
    set_header(answer.headers, "x-content-type-options", "nosniff");
    return answer;
}

void owner_tool_icon(const Site& site, const Params& params, Respond respond) {
    auto id = decoded_param(params, "id", respond);
    if (!id) return;
    on_daemon(site, std::move(respond), [id = std::move(*id)](daemon::Daemon& d) { return icon_answer(d, id); });
}

}  // namespace

HandlerTable owner_making_handlers() {
    // Static storage keeps the rows alive after the return for whatever refers to them.
    static constexpr NamedHandler k_ways[] = {
        {"owner_make",
         [](const Site& site) -> Handler {
             // The handler keeps a pointer to the Site, not a copy, so the Site must outlive every
             // handler made from this table.
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_make(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_adopt_zip",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_adopt_zip(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_tool_files",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_tool_files(*s, p, std::move(respond));
             };
         }},
        {"owner_set_tool_files",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_set_tool_files(*s, std::move(r), p, std::move(respond));
             };
         }},
        {"owner_tool_icon",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) { owner_tool_icon(*s, p, std::move(respond)); };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
