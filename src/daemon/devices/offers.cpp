#include "daemon/devices/offers.hpp"

#include <cstdio>
#include <utility>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/qr.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/views.hpp"
#include "door/sealed.hpp"
#include "model/pairing_links.hpp"
#include "substrate/text.hpp"

namespace tarnwick::daemon {

namespace {

// The home's view, refused when there is no home or it is closed.
Result<ordered_json> open_home_info(Daemon& d) {
    const auto here = home(d);
    if (!here) return fail(ErrorKind::not_found, std::string(k_no_home_to_open));
    auto info = TRY(info_of(d, here->address));
    const auto open = info.find("open");
    if (open == info.end() || !open->is_boolean() || !open->get<bool>())
        return fail(ErrorKind::unavailable, std::string(k_home_closed));
    return info;
}

std::string fragment_of(const ordered_json& info) {
    const auto found = info.find("link_fragment");
    return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string mint_code(Daemon& d, bool yes) {
    std::string code = hail::random_hex(16);
    d.caches().claim_codes.put(code, yes);
    return code;
}

}  // namespace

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
    auto info = TRY(open_home_info(d));
    std::string text = fragment_of(info) + "+" + mint_code(d, yes);
    if (back) text += "/?back=" + std::to_string(d.addr().port);
    return PairLink{pairing::stage_link(pairing::stage(), text), std::move(info)};
}

Result<json> pair_offer_here(Daemon& d, std::string_view go, const Principal& principal) {
    const std::string base = d.public_base();
    const bool lan = lan_base(base);
    std::string url;
    if (!lan) {
        // Only the grant counts: the link signs in another browser here.
        Principal grant_only;
        grant_only.grant = principal.grant;
        url = pair_url(d, go, std::move(grant_only));
    } else {
        const auto info = TRY(open_home_info(d));
        const std::string whole = fragment_of(info);
        std::string_view fragment = whole;
        while (fragment.starts_with('#')) fragment.remove_prefix(1);
        url = base + "/v/#" + std::string(fragment) + "+" + mint_code(d, false);
    }
    json out = json::object();
    out["expires_in"] = k_offer_lasts_secs;
    out["lan"] = lan;
    out["svg"] = qr_svg(url);
    out["url"] = url;
    return out;
}

Result<json> pair_browser(Daemon& d, bool back) {
    auto link = TRY(pair_link(d, true, back));
    std::promise<std::uint64_t> reported;
    auto count = reported.get_future();
    bool started = false;
    if (const auto self = d.me().lock()) {
        const auto address = link.info.find("address");
        started = address != link.info.end() && address->is_string() &&
                  stage_pair_link(self, address->get<std::string>(), std::move(reported));
    }
    json out = json::object();
    out["expires_in"] = k_offer_lasts_secs;
    out["url"] = std::move(link.url);
    if (back) {
        // Nothing held while the beacon runs; a late or zero count only
        // tells the room the link is not worth sending the tab to.
        const bool arrived = started && count.wait_for(k_staging_wait) == std::future_status::ready;
        out["resolvable"] = arrived && count.get() != 0;
    }
    return out;
}

bool stage_pair_link(const std::shared_ptr<Daemon>& d, std::string address, std::promise<std::uint64_t> reported) {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) return false;
    auto promise = std::make_shared<std::promise<std::uint64_t>>(std::move(reported));
    runtime->blocking([d, runtime, address = std::move(address), promise] {
        auto count = beacon_one(*d, address);
        if (!count) std::fprintf(stderr, "beacon: home has no way in from outside: %s\n", count.error().message.c_str());
        promise->set_value(count ? *count : 0);
        if (auto rest = beacon_sync(*d); !rest)
            std::fprintf(stderr, "beacon: the keeper's other surfaces: %s\n", rest.error().message.c_str());
        // After the code's life, a run that finds it gone lets the door go.
        runtime->after(std::chrono::seconds(k_offer_lasts_secs + 1), [d, runtime] {
            runtime->blocking([d] { (void)beacon_sync(*d); });
        });
    });
    return true;
}

Result<std::uint64_t> beacon_one(Daemon&, std::string_view) {
    return seam("the pairing beacon needs the reflector's attach, which is not built here yet");
}

Result<std::uint64_t> beacon_sync(Daemon& d) {
    const auto here = home(d);
    if (!here) return 0;
    return beacon_one(d, here->address);
}

}  // namespace tarnwick::daemon
