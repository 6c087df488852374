/*
 * Installs frames, starts previews and ends them. Install and preview take the same road: the JSON
 * body becomes a request struct, the principal is copied, and on the daemon's side `consent_of`
 * weighs the two before the call. A body that does not parse is answered at once, while a daemon
 * failure goes through `frame_err`. Ending a preview needs only the id from the path and makes its
 * own answers.
 */
#include "web/owner_frames.hpp"

#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/principal.hpp"
#include "door/line.hpp"
#include "util/utf8.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {
namespace {

// The result has two layers: the outer error is a finished 422, and the inner optional tells
// whether consent was sent. Returning `std::nullopt` is therefore a success, for a field that is
// absent or null.
std::expected<std::optional<manifest::Access>, Response> consent_field(const json& body) {
    const auto found = body.find("consent");
    if (found == body.end() || found->is_null()) return std::nullopt;
    auto access = manifest::Access::from_value(*found);
    if (!access) return std::unexpected(text(422, "the field `consent`: " + access.error().message));
    return std::move(*access);
}

// The id without the spaces around it, so ` clock ` and `clock` name the same frame. It is
// returned as a string of its own because `id` ends with this function.
std::expected<std::string, Response> trimmed_id(const json& body) {
    auto id = text_field(body, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    return std::string(trim_unicode_space(*id));
}

// The person's consent, or, for an agent's session, any access but the
// whole network whatever the body says.
library::Consent consent_of(const daemon::Principal& who, const manifest::Access& given) {
    if (who.grant == daemon::Grant::agent) return library::Consent::no_whole_network();
    return library::Consent::allowed(given);
}

// Expects one of the two kinds of failure; `std::get` would throw on a third.
Response frame_err(daemon::FrameFailure failure) {
    if (auto* consent = std::get_if<library::NeedsConsent>(&failure)) return owner_err(std::move(*consent));
    return owner_err(std::get<Error>(std::move(failure)));
}

void owner_install(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = install_req(*body);
    if (!req) return respond(std::move(req.error()));
    const daemon::Principal who = request.principal.value_or(daemon::Principal{});
    // The callback owns copies of all it needs, since `body` and `request` belong to this call and
    // the daemon's work may run after it has returned.
    on_daemon(site, std::move(respond), [who, req = std::move(*req)](daemon::Daemon& d) {
        // No consent sent counts as a default `Access`; `consent_of` sets it aside for an agent.
        const manifest::Access given = req.consent.value_or(manifest::Access{});
        auto installed = daemon::install(d, req.id, consent_of(who, given));
        if (!installed) return frame_err(std::move(installed.error()));
        return json_200(library::to_json(*installed));
    });
}

void owner_preview(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = preview_req(*body);
    if (!req) return respond(std::move(req.error()));
    const daemon::Principal who = request.principal.value_or(daemon::Principal{});
    on_daemon(site, std::move(respond), [who, req = std::move(*req)](daemon::Daemon& d) {
        const manifest::Access given = req.consent.value_or(manifest::Access{});
        // Filled only for an agent that has a name; a person and an unnamed agent both give the
        // empty string.
        const std::string by = who.grant == daemon::Grant::agent ? who.agent.value_or("") : "";
        auto started = daemon::preview(d, req.id, consent_of(who, given), req.minutes, req.with, by);
        if (!started) return frame_err(std::move(started.error()));
        return json_200(*started);
    });
}

// The id as the path gave it, not trimmed; every failure is 409 text.
void owner_end_preview(const Site& site, std::string raw_id, Respond respond) {
    auto id = door::percent_decode(raw_id);
    // A bad escape gets its 400 before the daemon is asked; the 409 below is for a preview the
    // daemon could not end.
    if (!id) return respond(text(400, std::string(k_bad_escape)));
    on_daemon(site, std::move(respond), [id = std::move(*id)](daemon::Daemon& d) {
        auto ended = daemon::end_preview(d, id);
        if (ended) return empty(204);
        Response answer = text(409, ended.error().message);
        set_header(answer.headers, "content-type", "text/plain");
        return answer;
    });
}

}  // namespace

// Fields are read in a fixed order, `id`, `with`, `consent`, `minutes`, and the first bad one
// gives the answer.
std::expected<PreviewReq, Response> preview_req(const json& body) {
    PreviewReq req;
    auto id = trimmed_id(body);
    if (!id) return std::unexpected(std::move(id.error()));
    req.id = std::move(*id);
    if (const auto with = body.find("with"); with != body.end() && !with->is_null()) {
        auto look = space::LookData::from_value(*with);
        if (!look) return std::unexpected(text(422, "the field `with`: " + look.error().message));
        req.with = std::move(*look);
    }
    auto consent = consent_field(body);
    if (!consent) return std::unexpected(std::move(consent.error()));
    req.consent = std::move(*consent);
    if (const auto minutes = body.find("minutes"); minutes != body.end() && !minutes->is_null()) {
        // The JSON library parses a plain 30 as unsigned, but a value built in code may be held as
        // signed, so a signed number from zero up is let in too. -5 and 1.5 get the 422. The test
        // must come before the conversion, which would turn -5 into a huge count.
        if (!minutes->is_number_unsigned() && !(minutes->is_number_integer() && minutes->get<std::int64_t>() >= 0))
            return std::unexpected(text(422, "the field `minutes` must be a whole number"));
        req.minutes = minutes->get<std::uint64_t>();
    }
    return req;
}

// Shares its helpers with `preview_req`, so ids are trimmed and consent is read alike in both. A
// `with` or `minutes` sent here is ignored.
std::expected<InstallReq, Response> install_req(const json& body) {
    InstallReq req;
    auto id = trimmed_id(body);
    if (!id) return std::unexpected(std::move(id.error()));
    req.id = std::move(*id);
    auto consent = consent_field(body);
    if (!consent) return std::unexpected(std::move(consent.error()));
    req.consent = std::move(*consent);
    return req;
}

// Install and preview take the whole request, as they need its body and principal; ending a
// preview is given the path's id alone, so no grant is weighed there.
HandlerTable owner_frames_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_install",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_install(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_preview",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_preview(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_end_preview",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_end_preview(*s, std::string(param(p, "id").value_or("")), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
