/*
 * Lists the frame updates on offer and applies one of them. To apply one, the body is parsed into
 * an `IdReq`, the principal decides whose consent counts, and the daemon does the update. Its
 * failure is recast as an `OwnerError`, so that `owner_err` can tell a frame lacking consent from
 * a plain error.
 */
#include "web/owner_frame_updates.hpp"

#include <optional>
#include <string>
#include <utility>

#include "daemon/frames/frames.hpp"
#include "frames/consent.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {
namespace {

// The body naming a frame: its `id`, and what the person allows it
// (`consent`, none when absent or null).
struct IdReq {
    std::string id;
    std::optional<manifest::Access> consent;
};

std::expected<IdReq, Response> id_req(const json& body) {
    IdReq out;
    // `TRY` returns early with the ready answer when `id` cannot be read. The id is not trimmed
    // here, unlike in the install and preview bodies.
    out.id = TRY(text_field(body, "id"));
    if (const auto given = body.find("consent"); given != body.end() && !given->is_null()) {
        auto access = manifest::Access::from_value(*given);
        if (!access) return std::unexpected(text(422, "the field `consent`: " + access.error().message));
        out.consent = std::move(*access);
    }
    return out;
}

// Rests on a failure being one of these two kinds: with a third, `std::get` would throw.
OwnerError as_owner_error(library::InstallFailure failure) {
    if (auto* consent = std::get_if<library::NeedsConsent>(&failure)) return std::move(*consent);
    return std::get<Error>(std::move(failure));
}

}  // namespace

void owner_updates(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        ordered_json list = ordered_json::array();
        for (const auto& offer : daemon::updates(d)) list.push_back(updates::to_json(offer));
        return json_200(list);
    });
}

void owner_update(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = id_req(*body);
    if (!req) return respond(std::move(req.error()));
    // An agent may bring in anything but the whole network; anyone else
    // what they allowed in this request, and nothing when they sent none.
    const bool agent = !request.principal || request.principal->grant == daemon::Grant::agent;
    on_daemon(site, std::move(respond), [req = std::move(*req), agent](daemon::Daemon& d) {
        const manifest::Access none;
        // An agent's `consent` field is parsed but has no effect: a malformed one still gets the
        // 422 from `id_req`, while a valid one neither widens nor narrows what the agent may bring
        // in.
        const library::Consent consent = agent ? library::Consent::no_whole_network()
                                               : library::Consent::allowed(req.consent ? *req.consent : none);
        auto done = daemon::update_tool(d, req.id, consent);
        if (!done) return owner_err(as_owner_error(std::move(done.error())));
        return json_200(updates::to_json(*done));
    });
}

HandlerTable owner_frame_updates_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_updates",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_updates(*s, std::move(respond)); };
         }},
        {"owner_update",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_update(*s, std::move(r), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
