/*
 * Builds the links, QR codes and JSON offers that bring another browser or device to the person's
 * home, and sets off the beacon runs that go with them. Links to the home start from its view, are
 * refused when it is missing or closed, and join its link fragment to a fresh code kept in the
 * daemon's claim-code cache. That cache's lifetime is also what the offers report as `expires_in`
 * and what times the later beacon run. Background beacon runs need a current runtime and a live
 * shared daemon; without them the offers are still made. The end of the file keeps the remote-room
 * switch, which a server has fixed on.
 */
#include "daemon/devices/offers.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/beacon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/qr.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/views.hpp"
#include "door/sealed.hpp"
#include "model/identity_mark.hpp"
#include "model/keeper_device.hpp"
#include "model/pairing_links.hpp"
#include "substrate/publisher.hpp"
#include "substrate/text.hpp"
#include "vault/profile_file.hpp"

namespace tarnwick::daemon {

namespace {

// The home's view, refused when there is no home or it is closed.
Result<ordered_json> open_home_info(Daemon& d) {
    const auto here = home(d);
    if (!here) return fail(ErrorKind::not_found, std::string(k_no_home_to_open));
    auto info = TRY(info_of(d, here->address));
    // A view whose `open` is absent or not a boolean is treated as closed.
    const auto open = info.find("open");
    if (open == info.end() || !open->is_boolean() || !open->get<bool>())
        return fail(ErrorKind::unavailable, std::string(k_home_closed));
    return info;
}

std::string fragment_of(const ordered_json& info) {
    const auto found = info.find("link_fragment");
    return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The code is in the cache before any link carries it. `yes` is stored as its value: true for
// links from `pair_browser`, false for those from `remote_pair` and the LAN offer.
std::string mint_pairing_code(Daemon& d, bool yes) {
    std::string code = hail::random_hex(16);
    d.caches().claim_codes.put(code, yes);
    return code;
}

}  // namespace

// Taken from the cache itself, so the time shown to the person follows the codes' real lifetime.
// The cast drops any part of a second.
std::uint64_t offer_lasts_secs(Daemon& d) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(d.caches().claim_codes.ttl()).count());
}

// An unknown `go` gives an empty query, not an error. The views point at string literals, so they
// outlive the call.
std::string_view pair_query(std::string_view go) {
    if (go == "qr") return "?qr=1";
    if (go == "waiting") return "?go=settings&at=waiting";
    if (go == "settings") return "?go=settings";
    return {};
}

bool lan_base(std::string_view public_base) {
    std::string_view host = public_base;
    if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find('/'));
    return !door::loopback_host(host);
}

Result<PairLink> pair_link(Daemon& d, bool yes, bool back) {
    // The home is checked before a code is minted, so a refusal leaves no unused code in the
    // cache.
    auto info = TRY(open_home_info(d));
    std::string text = fragment_of(info) + "+" + mint_pairing_code(d, yes);
    // With fragment F, code C and port 8080 the text is "F+C/?back=8080".
    if (back) text += "/?back=" + std::to_string(d.addr().port);
    return PairLink{pairing::stage_link(pairing::stage(), text), std::move(info)};
}

Result<json> pair_offer_here(Daemon& d, std::string_view go, const Principal& principal) {
    const std::string base = d.public_base();
    const bool lan = lan_base(base);
    std::string url;
    // The loopback link does not look at the home, so this branch works while the home is closed
    // or absent; the LAN branch is refused then.
    if (!lan) {
        // Only the grant counts: the link signs in another browser here.
        Principal grant_only;
        grant_only.grant = principal.grant;
        url = pair_url(d, go, std::move(grant_only));
    } else {
        const auto info = TRY(open_home_info(d));
        // Named because `fragment` is a view into it. Leading "#" signs are cut since the URL
        // below writes its own: "#abc" becomes "/v/#abc+" and the code.
        const std::string whole = fragment_of(info);
        std::string_view fragment = whole;
        while (fragment.starts_with('#')) fragment.remove_prefix(1);
        url = base + "/v/#" + std::string(fragment) + "+" + mint_pairing_code(d, false);
    }
    json out = json::object();
    out["expires_in"] = offer_lasts_secs(d);
    out["lan"] = lan;
    out["svg"] = qr_svg(url);
    out["url"] = url;
    return out;
}

Result<json> pair_browser(Daemon& d, bool back) {
    auto link = TRY(pair_link(d, true, back));
    std::promise<std::uint64_t> reported;
    // The future must be taken before the promise is moved into `stage_pair_link`.
    auto count = reported.get_future();
    // Stays false when nothing was queued. The count must not be read then: a promise destroyed
    // unset makes the future ready, and `get` would throw.
    bool started = false;
    if (const auto self = d.me().lock()) {
        const auto address = link.info.find("address");
        started = address != link.info.end() && address->is_string() &&
                  stage_pair_link(self, address->get<std::string>(), std::move(reported));
    }
    json out = json::object();
    out["expires_in"] = offer_lasts_secs(d);
    out["url"] = std::move(link.url);
    // Without `back` the beacon still runs, but nobody waits for its count and the reply has no
    // `resolvable`.
    if (back) {
        // Nothing held while the beacon runs; a late or zero count only
        // tells the room the link is not worth sending the tab to.
        const bool arrived = started && count.wait_for(k_staging_wait) == std::future_status::ready;
        out["resolvable"] = arrived && count.get() != 0;
    }
    return out;
}

namespace {

// Prints errors only; a count of zero is a success and passes silently.
void say_beacon_failure(std::string_view what, const Result<std::uint64_t>& result) {
    if (result) return;
    std::fprintf(stderr, "beacon: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 result.error().message.c_str());
    std::fflush(stderr);
}

constexpr std::string_view k_no_way_in = "home has no way in from outside";
constexpr std::string_view k_other_surfaces = "the keeper's other surfaces";

// The beacon for the keeper's other surfaces at once, and once more after
// the code's life, when a run that finds the code gone lets the door go.
void beacon_after_offer(const std::shared_ptr<Daemon>& d, Runtime& runtime) {
    beacon_sync_then(d, runtime, [](Result<std::uint64_t> rest) { say_beacon_failure(k_other_surfaces, rest); });
    // The lifetime was rounded down to whole seconds, so one more second puts this run past the
    // code's end: 600 gives 601. The timer holds the daemon alive until then, and `runtime` is
    // held by reference, so it must outlive the timer.
    runtime.after(std::chrono::seconds(offer_lasts_secs(*d) + 1),
                  [d, &runtime] { beacon_sync_then(d, runtime, [](Result<std::uint64_t>) {}); });
}

std::string address_of(const ordered_json& info) {
    const auto address = info.find("address");
    return address != info.end() && address->is_string() ? address->get<std::string>() : std::string();
}

}  // namespace

// True means the count will come through `reported`; on false the promise is gone unset and must
// not be waited for.
bool stage_pair_link(const std::shared_ptr<Daemon>& d, std::string address, std::promise<std::uint64_t> reported) {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) return false;
    // A promise can only be moved; sharing it lets the callback that holds it be copied.
    auto promise = std::make_shared<std::promise<std::uint64_t>>(std::move(reported));
    beacon_one_then(d, *runtime, std::move(address), [d, runtime, promise](Result<std::uint64_t> count) {
        say_beacon_failure(k_no_way_in, count);
        // Queued on the turn before the count is told, so that whoever
        // heard it and runs the beacon next comes after these runs.
        beacon_after_offer(d, *runtime);
        // A failed run and one that published nothing are told alike, as 0.
        promise->set_value(count ? *count : 0);
    });
    return true;
}

// The floor keeps a very short republish interval from giving a useless window: 0 or 3 gives 5
// seconds, 60 stays 60.
std::chrono::seconds landing_window(std::uint64_t republish_secs) {
    return std::chrono::seconds(std::max<std::uint64_t>(republish_secs, 5));
}

Result<ordered_json> remote_pair(Daemon& d) {
    auto link = TRY(pair_link(d, false, false));
    const std::string address = address_of(link.info);
    bool reachable = false;
    bool resolvable = false;
    Runtime* runtime = Runtime::current();
    const auto self = d.arc();
    // A recent landing answers at once, and the beacon is only refreshed in the background.
    // Otherwise the caller runs the beacon itself and waits for its count.
    if (!d.reflectors().empty() && d.publisher().landed_within(address, landing_window(d.republish()))) {
        reachable = true;
        resolvable = true;
        if (self && runtime != nullptr) beacon_one_then(self, *runtime, address, [](Result<std::uint64_t>) {});
    } else {
        const auto count = beacon_one(d, address);
        say_beacon_failure(k_no_way_in, count);
        // An error gives false for both, a count of 0 is reachable but not resolvable, and 2 is
        // both. The offer is returned in each case.
        reachable = count.has_value();
        resolvable = count && *count != 0;
    }
    if (self && runtime != nullptr) beacon_after_offer(self, *runtime);
    ordered_json offer = ordered_json::object();
    offer["url"] = link.url;
    offer["svg"] = qr_svg(link.url);
    offer["mark"] = mark::of_did(d.user_did());
    offer["expires_in"] = offer_lasts_secs(d);
    offer["resolvable"] = resolvable;
    offer["reachable"] = reachable;
    return offer;
}

namespace {

bool is_server() { return keeper::About::this_machine().kind == "server"; }

constexpr std::string_view k_remote_room_flag = "remote_room";

}  // namespace

RemoteRoom remote_room(Daemon& d) {
    // A server answers before the stored flag is read, so a flag left in its profile has no
    // effect.
    if (is_server()) return {true, true};
    return {vault::profile_flag(d.dir(), k_remote_room_flag), false};
}

Result<RemoteRoom> set_remote_room(Daemon& d, bool on) {
    if (is_server()) return fail(ErrorKind::conflict, std::string(k_server_room_fixed));
    TRY(vault::set_profile_flag(d.dir(), k_remote_room_flag, on));
    // Read back after the write, so the answer shows what the profile now holds.
    return RemoteRoom{vault::profile_flag(d.dir(), k_remote_room_flag), false};
}

ordered_json remote_room_json(const RemoteRoom& room) {
    ordered_json out = ordered_json::object();
    out["on"] = room.on;
    out["fixed"] = room.fixed;
    return out;
}

}  // namespace tarnwick::daemon
