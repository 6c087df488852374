/*
 * Pairs devices and browsers with the person's own, keeps the roster of owner dids, draws QR codes
 * and switches the remote room. Handlers parse on the calling side and pass on_daemon only values
 * they own; owner_qr alone needs no daemon and answers directly. The roster change is the
 * strictest path: whether the request came from this machine is settled first, and a did that is
 * not yet an owner can be added only from here, while other devices have to go through pairing.
 */
#include "web/owner_pairing.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/sealed.hpp"
#include "model/keeper.hpp"
#include "model/keeper_device.hpp"
#include "daemon/qr.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web {

namespace {

// Shared by owner_pair and owner_pair_browser: a failed offer is a 503 with the error's own
// message, whatever its kind. owner_remote_pair does not use it and maps its failures through
// owner_err.
Response offer_answer(Result<json> offer) {
    return offer ? json_200(*offer) : text(503, offer.error().message);
}

bool host_visible_ascii(std::string_view text) {
    // Accepts the characters 33 to 126, so no spaces, control characters or DEL. Bytes from 0x80
    // up fail whether char is signed or not: 0xC3 is -61 and fails the first test, or 195 and
    // fails the second. An empty text passes, which leaves it to the caller's next check.
    return std::ranges::all_of(text, [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

bool roster_request_is_local(const Request& request) {
    // A request whose peer is unknown is not local. The address alone does not settle it either,
    // since a proxy or a browser on this machine also connects from loopback; the Host header has
    // to name a loopback host as well.
    if (!request.peer || !is_loopback_ip(*request.peer)) return false;
    const auto host = header(request.headers, "host");
    return host && host_visible_ascii(*host) && door::loopback_host(*host);
}

void owner_roster_list(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(json(daemon::owner_dids(d))); });
}

void owner_roster(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto did = text_field(*body, "did");
    if (!did) return respond(std::move(did.error()));
    auto mine = optional_bool(*body, "mine");
    if (!mine) return respond(std::move(mine.error()));
    std::optional<keeper::About> about;
    // A missing "about" and a null one mean the same: nothing to note about the device.
    if (const auto given = body->find("about"); given != body->end() && !given->is_null()) {
        auto read = keeper::About::deserialize(*given);
        // An "about" of the wrong shape is a 422 here; one that reads well but fails its own check
        // is found later, on the daemon side, and goes through owner_err.
        if (!read) return respond(text(422, read.error().message));
        about = std::move(*read);
    }
    // Settled now because the peer and the headers stay behind with the request; the lambda gets
    // only the result.
    const bool local = roster_request_is_local(request);
    on_daemon(site, std::move(respond),
              [did = std::move(*did), mine = mine->value_or(true), about = std::move(about),
               local](daemon::Daemon& d) -> Response {
                  const auto owners_now = daemon::owner_dids(d);
                  // Three things must meet for the refusal: adding, from elsewhere, a did not yet
                  // listed. From another machine a listed did may be sent again, for example to
                  // update its "about", and a removal passes too.
                  if (mine && !local && std::ranges::find(owners_now, did) == owners_now.end())
                      return text(403, "a device is added by pairing: its mark compared, and your yes");
                  // Checked before set_roster, so a bad "about" leaves the roster as it was.
                  if (about)
                      if (auto checked = about->check(); !checked) return owner_err(std::move(checked.error()));
                  auto owners = daemon::set_roster(d, did, mine);
                  if (!owners) {
                      // When the failure carries a contact, that is answered in its own form and
                      // takes precedence over the plain error beside it.
                      if (owners.error().contact) return owner_err(AContact{*owners.error().contact});
                      return owner_err(std::move(owners.error().error));
                  }
                  // Runs only after the did is on the roster, and not for a removal. An error from
                  // here on comes after set_roster has succeeded.
                  if (about && mine) {
                      std::optional<std::string> device;
                      // Only a local request can speak for this very device, so its id is given
                      // along then and left empty otherwise.
                      if (local) device = daemon::this_device(d).id;
                      if (auto noted = daemon::note_device_on(d, did, *about, false, device); !noted)
                          return owner_err(std::move(noted.error()));
                  }
                  ordered_json out = ordered_json::object();
                  // Looked up after the roster change, so that it reflects it. The "delegation"
                  // key is in the answer even without one: it is null after a removal or when none
                  // is found.
                  const auto delegation = mine ? daemon::device_delegation(d, did) : std::nullopt;
                  out["delegation"] = delegation ? delegation->to_json() : ordered_json(nullptr);
                  out["owners"] = *owners;
                  return json_200(out);
              });
}

// Touches neither the Site nor the daemon's thread, so it answers before it returns. The url is
// drawn as given and sent back beside the picture.
void owner_qr(const Site&, const Request& request, Respond respond) {
    static constexpr std::array<std::string_view, 1> k_keys{"url"};
    auto values = query_once(request.query(), k_keys);
    if (!values) return respond(std::move(values.error()));
    const auto url = values->find("url");
    if (url == values->end()) return respond(text(400, "the query needs `url`"));
    json out = json::object();
    out["svg"] = daemon::qr_svg(url->second);
    out["url"] = url->second;
    respond(json_200(out));
}

void owner_pair(const Site& site, const Request& request, Respond respond) {
    static constexpr std::array<std::string_view, 1> k_keys{"go"};
    auto values = query_once(request.query(), k_keys);
    if (!values) return respond(std::move(values.error()));
    const auto given = values->find("go");
    // A missing "go" and an empty one look the same to pair_offer_here.
    std::string go = given == values->end() ? std::string() : std::move(given->second);
    // A copy, since the daemon work may run after the request is gone. Without an attached
    // principal it is a default one.
    const daemon::Principal principal = request.principal.value_or(daemon::Principal{});
    on_daemon(site, std::move(respond), [go = std::move(go), principal](daemon::Daemon& d) {
        return offer_answer(daemon::pair_offer_here(d, go, principal));
    });
}

void owner_pair_browser(const Site& site, const Request& request, Respond respond) {
    static constexpr std::array<std::string_view, 1> k_keys{"back"};
    auto values = query_once(request.query(), k_keys);
    if (!values) return respond(std::move(values.error()));
    // Only its presence counts, whatever its value.
    const bool back = values->contains("back");
    on_daemon(site, std::move(respond),
              [back](daemon::Daemon& d) { return offer_answer(daemon::pair_browser(d, back)); });
}

void owner_remote_pair(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) -> Response {
        auto offer = daemon::remote_pair(d);
        if (!offer) return owner_err(std::move(offer.error()));
        return json_200(*offer);
    });
}

// The new computer's side: the link the person pasted or scanned. The
// request stays open while the person decides at their other device.
void owner_pair_take(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto link = text_field(*body, "link");
    if (!link) return respond(std::move(link.error()));
    on_daemon(site, std::move(respond), [link = std::move(*link)](daemon::Daemon& d) -> Response {
        auto paired = daemon::pair_as_device(d, link);
        if (!paired) return owner_err(std::move(paired.error()));
        json out = json::object();  // keys sorted
        out["mine"] = paired->own;
        // Read after pair_as_device has returned, so it is the name as it stands once pairing is
        // done.
        out["name"] = d.keeper().display.name;
        out["person"] = paired->did;
        return json_200(out);
    });
}

void owner_remote_room(const Site& site, std::string_view to, Respond respond) {
    // Anything else, including a missing path word, is a 404 before the daemon is asked. Past this
    // line the word is one of two, so comparing it with "on" is enough, and the lambda captures
    // that bool instead of the view, which points into the handler's parameters.
    if (to != "on" && to != "off") return respond(empty(404));
    on_daemon(site, std::move(respond), [on = to == "on"](daemon::Daemon& d) -> Response {
        auto room = daemon::set_remote_room(d, on);
        if (!room) {
            // A conflict keeps its own status, 409, with the error's message; other kinds take the
            // usual mapping.
            if (room.error().kind == ErrorKind::conflict) return text(409, room.error().message);
            return owner_err(std::move(room.error()));
        }
        return json_200(daemon::remote_room_json(*room));
    });
}

HandlerTable owner_pairing_handlers() {
    // As in the other handler tables, each factory captures the Site's address, and handlers that
    // ignore the request or its parameters leave them unnamed.
    static constexpr NamedHandler k_ways[] = {
        {"owner_qr",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) { owner_qr(*s, r, std::move(respond)); };
         }},
        {"owner_pair",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) { owner_pair(*s, r, std::move(respond)); };
         }},
        {"owner_pair_browser",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_pair_browser(*s, r, std::move(respond));
             };
         }},
        {"owner_remote_pair",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_remote_pair(*s, std::move(respond)); };
         }},
        {"owner_pair_take",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_pair_take(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_remote_room",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 // The view borrows from p, which lives until this call returns; owner_remote_room
                 // must not keep it longer.
                 owner_remote_room(*s, param(p, "to").value_or(""), std::move(respond));
             };
         }},
        {"owner_roster_list",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_roster_list(*s, std::move(respond)); };
         }},
        {"owner_roster",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_roster(*s, std::move(r), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
