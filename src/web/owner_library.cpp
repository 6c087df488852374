#include "web/owner_library.hpp"

#include <utility>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/principal.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {
namespace {

std::expected<std::optional<manifest::Access>, Response> library_consent(const json& body) {
    const auto found = body.find("consent");
    if (found == body.end() || found->is_null()) return std::nullopt;
    auto access = manifest::Access::from_value(*found);
    if (!access) return std::unexpected(text(422, "the field `consent`: " + access.error().message));
    return std::move(*access);
}

Response library_err(daemon::FrameFailure failure) {
    if (auto* consent = std::get_if<library::NeedsConsent>(&failure)) return owner_err(std::move(*consent));
    return owner_err(std::get<Error>(std::move(failure)));
}

void owner_tools(const Site& site, const Request& request, Respond respond) {
    auto with_catalogs = wants_catalogs(request.query());
    if (!with_catalogs) return respond(std::move(with_catalogs.error()));
    on_daemon(site, std::move(respond), [with_catalogs = *with_catalogs](daemon::Daemon& d) {
        std::vector<library::Offer> listed = daemon::library(d);
        ordered_json out = ordered_json::array();
        for (const auto& offer : listed) out.push_back(library::to_json(offer));
        if (with_catalogs)
            for (const auto& offer : daemon::catalog_offers(d, listed)) out.push_back(library::to_json(offer));
        return json_200(out);
    });
}

void owner_copy_tool(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = frame_id_req(*body);
    if (!req) return respond(std::move(req.error()));
    on_daemon(site, std::move(respond), [id = std::move(req->id)](daemon::Daemon& d) {
        auto copy = daemon::copy_to_library(d, id);
        if (!copy) return owner_err(std::move(copy.error()));
        return json_200(library::to_json(*copy));
    });
}

void owner_adopt_tool(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = adopt_req(*body);
    if (!req) return respond(std::move(req.error()));
    const daemon::Principal who = request.principal.value_or(daemon::Principal{});
    on_daemon(site, std::move(respond), [who, req = std::move(*req)](daemon::Daemon& d) {
        const manifest::Access given = req.consent.value_or(manifest::Access{});
        // An agent's ask is held to the agent's consent whatever it sends.
        const library::Consent consent = who.grant == daemon::Grant::agent ? library::Consent::no_whole_network()
                                                                            : library::Consent::allowed(given);
        auto adopted = daemon::adopt(d, daemon::AdoptAsk{req.path, req.space}, consent);
        if (!adopted) return library_err(std::move(adopted.error()));
        return json_200(library::to_json(*adopted));
    });
}

void owner_catalogs(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        json out = json::array();
        for (const auto& row : daemon::catalog_rows(d)) out.push_back(row.to_json());
        return json_200(out);
    });
}

void owner_set_catalog(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = catalog_req(*body);
    if (!req) return respond(std::move(req.error()));
    on_daemon(site, std::move(respond), [req = std::move(*req)](daemon::Daemon& d) {
        auto list = daemon::set_catalog(d, req.url, req.add);
        if (!list) return owner_err(std::move(list.error()));
        return json_200(json(list->sources));
    });
}

void owner_refresh_catalogs(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        daemon::refresh_catalogs(d);
        return empty(204);
    });
}

}  // namespace

std::expected<FrameIdReq, Response> frame_id_req(const json& body) {
    FrameIdReq req;
    auto id = text_field(body, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    req.id = std::move(*id);
    auto consent = library_consent(body);
    if (!consent) return std::unexpected(std::move(consent.error()));
    req.consent = std::move(*consent);
    return req;
}

std::expected<AdoptReq, Response> adopt_req(const json& body) {
    AdoptReq req;
    auto path = text_field(body, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    req.path = std::move(*path);
    auto space = text_or_null(body, "space");
    if (!space) return std::unexpected(std::move(space.error()));
    req.space = std::move(*space);
    auto consent = library_consent(body);
    if (!consent) return std::unexpected(std::move(consent.error()));
    req.consent = std::move(*consent);
    return req;
}

std::expected<CatalogReq, Response> catalog_req(const json& body) {
    CatalogReq req;
    auto url = text_field(body, "url");
    if (!url) return std::unexpected(std::move(url.error()));
    req.url = std::move(*url);
    auto add = optional_bool(body, "add");
    if (!add) return std::unexpected(std::move(add.error()));
    req.add = add->value_or(true);
    return req;
}

std::expected<bool, Response> wants_catalogs(std::string_view query) {
    static constexpr std::string_view k_names[] = {"catalogs"};
    auto values = query_once(query, k_names);
    if (!values) return std::unexpected(std::move(values.error()));
    return values->contains("catalogs");
}

HandlerTable owner_library_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_tools",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) { owner_tools(*s, r, std::move(respond)); };
         }},
        {"owner_copy_tool",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_copy_tool(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_adopt_tool",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_adopt_tool(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_catalogs",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_catalogs(*s, std::move(respond)); };
         }},
        {"owner_set_catalog",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_set_catalog(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_refresh_catalogs",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 owner_refresh_catalogs(*s, std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
