/*
 * Answers the owner's routes that list, create and read spaces. Each route function checks what it
 * can from the request first, then gives `on_daemon` a lambda that makes the daemon call and
 * builds the answer; a failed call becomes a response through `owner_err`. The sync route gathers
 * its answer in `sync_state`, which takes its device count from `readers_of`. The handler table at
 * the end ties the functions to names and to one `Site`, held by address, so that `Site` must
 * outlive the handlers.
 */
#include "web/owner_spaces.hpp"

#include <memory>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/views.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "store/walk.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {
namespace {

// How many on-demand readers the space's file log records; 0 when the
// space is not served here or has no file log yet (none is made for it).
Result<std::uint64_t> readers_of(daemon::Daemon& d, std::string_view address) {
    const auto live = daemon::live_space(d, address);
    if (!live) return 0;
    // Two layers come back here. The outer result carries a failure and is passed on; an empty
    // inner value means there is no log, which is an ordinary state and counts as 0.
    auto store = live->shelf_if_any(door::Shelf{door::Shelf::Table{"_files"}});
    if (!store) return std::unexpected(std::move(store.error()));
    if (!*store) return 0;
    // The readers are reached through the held lock, so the log stays locked until their number
    // has been copied out.
    auto held = (*store)->lock();
    return held->meta().readers.size();
}

// Gathers the sync answer of one space. The lookup of the space comes first and ends the call with
// its error, because `readers_of` would answer 0 for an address not served here instead of
// failing.
Result<json> sync_state(daemon::Daemon& d, std::string_view address) {
    const daemon::KeptSpace own = TRY(daemon::space(d, address));
    // Folders linked in from this computer's disk are never synced.
    const space::Links links = daemon::links_of(d, address);
    // A failure to read the log fails the whole answer, since a 0 in its place would look like a
    // space that no device has pulled.
    const std::uint64_t replicas = TRY(readers_of(d, address));
    const auto status = store::sync::status(own.folder, links, store::sync::Pending::walked, d.env());
    json out = json::object();
    // What the other devices say they keep, from their door rows: the
    // readers above count every device that ever pulled, whole or not.
    const daemon::Keepers keepers = daemon::keepers_of(d, address);
    out["keepers"] = json{{"full", keepers.full}, {"on_demand", keepers.on_demand}};
    out["replicas"] = replicas;
    out["status"] = json(status.to_json());
    return out;
}

}  // namespace

void owner_spaces(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        // Starting from an explicit array makes an empty list answer `[]`; a default json value
        // would be written as `null`.
        ordered_json all = ordered_json::array();
        for (auto& view : daemon::list(d)) all.push_back(std::move(view));
        return json_200(all);
    });
}

// Refuses a body that is not JSON, or that has no usable `name`, before any daemon work is queued.
// `respond` is moved away only after both checks, so that each refusal can still use it.
void owner_new_space(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto name = text_field(*body, "name");
    if (!name) return respond(std::move(name.error()));
    // The name is moved into the lambda because the work may run after this function has returned,
    // when `body` is gone.
    on_daemon(site, std::move(respond), [name = std::move(*name)](daemon::Daemon& d) {
        auto made = daemon::create_space_as(d, name);
        return made ? json_200(*made) : owner_err(std::move(made.error()));
    });
}

void owner_space(const Site& site, std::string address, Respond respond) {
    // The address goes to the daemon just as the path gave it, with no percent-decoding on the
    // way.
    on_daemon(site, std::move(respond), [address = std::move(address)](daemon::Daemon& d) {
        auto view = daemon::info_of(d, address);
        return view ? json_200(*view) : owner_err(std::move(view.error()));
    });
}

void owner_joined(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        auto joined = daemon::joined_info(d);
        return joined ? json_200(*joined) : owner_err(std::move(joined.error()));
    });
}

void owner_waiting(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        auto list = daemon::waiting(d);
        return list ? json_200(*list) : owner_err(std::move(list.error()));
    });
}

void owner_space_sync(const Site& site, std::string address, Respond respond) {
    on_daemon(site, std::move(respond), [address = std::move(address)](daemon::Daemon& d) {
        auto state = sync_state(d, address);
        return state ? json_200(*state) : owner_err(std::move(state.error()));
    });
}

HandlerTable owner_spaces_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_spaces",
         [](const Site& site) -> Handler {
             // The handler keeps a pointer to the site, not a copy.
             return [s = &site](Request&&, Params&&, Respond respond) { owner_spaces(*s, std::move(respond)); };
         }},
        {"owner_new_space",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_new_space(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_space",
         [](const Site& site) -> Handler {
             // The parameter is copied into a string of its own, so the daemon work does not
             // depend on `p`. A missing parameter becomes an empty string and is left for the
             // daemon call to judge.
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_space(*s, std::string(param(p, "address").value_or("")), std::move(respond));
             };
         }},
        {"owner_joined",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_joined(*s, std::move(respond)); };
         }},
        {"owner_waiting",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_waiting(*s, std::move(respond)); };
         }},
        {"owner_space_sync",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_space_sync(*s, std::string(param(p, "address").value_or("")), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
