/*
 * Answers owner requests about the frames library and its catalogs. The pattern is shared: check
 * the query or body, move the checked values into a callback, and let on_daemon run it and send
 * the Response it returns. Listing writes its JSON straight into a string, while the other answers
 * build a json value or are empty. Adopting is the one call that looks at who is asking, since the
 * grant decides what consent is passed on. The table at the end makes these local functions
 * reachable by name.
 */
#include "web/owner_library.hpp"

#include <string>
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

Response library_err(daemon::FrameFailure failure) {
    // The failure is a variant, and missing consent is tried first because it has its own
    // owner_err form. Anything else must hold an Error, since std::get throws on a different
    // alternative.
    if (auto* consent = std::get_if<library::NeedsConsent>(&failure)) return owner_err(std::move(*consent));
    return owner_err(std::get<Error>(std::move(failure)));
}

void owner_tools(const Site& site, const Request& request, Respond respond) {
    // The query is settled before the daemon is involved, so one that cannot be read costs no
    // listing.
    auto with_catalogs = wants_catalogs(request.query());
    if (!with_catalogs) return respond(std::move(with_catalogs.error()));
    on_daemon(site, std::move(respond), [with_catalogs = *with_catalogs](daemon::Daemon& d) {
        // Kept in a variable because it is used twice: written out itself, and then passed to
        // catalog_offers along with the daemon.
        std::vector<library::Offer> listed = daemon::library(d);
        std::string out = "[";
        const auto put = [&out](const library::Offer& offer) {
            // The string starts as "[", so a size above 1 means an offer has already been written
            // and a comma is due. No offers give "[]", and two give "[a,b]". The test reads the
            // shared string and not a loop index, so the separator also comes out right between
            // the library's offers and the catalogs'.
            if (out.size() > 1) out += ',';
            library::append_json(out, offer);
        };
        for (const auto& offer : listed) put(offer);
        // The catalogs are consulted only when the query asked for them; otherwise the array
        // closes after the library's own offers.
        if (with_catalogs)
            for (const auto& offer : daemon::catalog_offers(d, listed)) put(offer);
        out += ']';
        // The body is serialized already, so it travels as text and the content type is then set
        // to JSON. Passing it to json_200 as a string would quote the whole array.
        Response answer = text(200, std::move(out));
        set_header(answer.headers, "content-type", std::string(k_json));
        return answer;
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
    // Copied out now, because the callback captures no part of the request. A request without a
    // principal gets a default-constructed one, whose grant is then compared like any other.
    const daemon::Principal who = request.principal.value_or(daemon::Principal{});
    on_daemon(site, std::move(respond), [who, req = std::move(*req)](daemon::Daemon& d) {
        // Leaving consent out is not an error: it becomes a default Access. If the daemon then
        // finds that consent is needed, the failure comes back through library_err.
        const manifest::Access given = req.consent.value_or(manifest::Access{});
        // An agent's ask is held to the agent's consent whatever it sends.
        const library::Consent consent = who.grant == daemon::Grant::agent ? library::Consent::no_whole_network()
                                                                            : library::Consent::allowed(given);
        // The consent is a separate argument and not part of the ask, so what the body claimed
        // reaches the daemon only in the form chosen above.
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
        // One call serves both directions: req.add tells the daemon whether the source is being
        // added or removed.
        auto list = daemon::set_catalog(d, req.url, req.add);
        if (!list) return owner_err(std::move(list.error()));
        // The answer is the list of sources that the change returned, so the client needs no
        // second request to show it.
        return json_200(json(list->sources));
    });
}

void owner_refresh_catalogs(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        // No result is looked at here, so the 204 says that the call returned and not that any
        // catalog was fetched.
        daemon::refresh_catalogs(d);
        return empty(204);
    });
}

}  // namespace

HandlerTable owner_library_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_tools",
         [](const Site& site) -> Handler {
             // The request is passed as an lvalue, since the listing reads only its query and
             // takes nothing over.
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
