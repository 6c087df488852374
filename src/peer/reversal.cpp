#include "peer/reversal.hpp"

#include "door/back.hpp"
#include "door/live_space.hpp"
#include "peer/held.hpp"
#include "peer/marks.hpp"
#include "peer/race.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"

namespace tarnwick::peer::wt {
namespace {

constexpr std::string_view k_wt = "wt://";

}  // namespace

void offer_back(const std::string& way, const std::string& address, const std::shared_ptr<Held>& held,
                const std::shared_ptr<door::DaemonLink>& daemon, std::function<void(bool)> ended) {
    if (!ended) ended = [](bool) {};
    const auto other = door_hash_of(way);
    if (!other) return ended(false);
    auto back = daemon->back_door(address);
    if (!back) return ended(false);  // no door here, or the space is not served here
    const Line line(held);
    if (held->relayed) {
        // Whatever the door answers, it reaches back on its own or not at all.
        return line.say(offer_line(true, back->hash), "", [ended](PeerResult<Reply>) { ended(false); });
    }
    auto proof = back->prove(*other);
    if (!proof) return ended(false);
    // The link stays while its door may still be handed the connection.
    line.say(offer_line(false, back->hash), std::move(*proof),
             [line, daemon, serve = std::move(back->serve), ended](PeerResult<Reply> reply) {
                 const bool taken = reply && reply->status == 200;
                 if (taken) serve(line.held()->conn, line.used());
                 ended(taken);
             });
}

std::optional<std::string> door_hash_of(std::string_view way) {
    const std::size_t hash = way.rfind('#');
    if (hash == std::string_view::npos || hash + 1 == way.size()) return std::nullopt;
    return std::string(way.substr(hash + 1));
}

std::vector<std::string> back_ways(const std::vector<std::string>& ways, std::string_view hash) {
    std::vector<std::string> out;
    if (hash.empty()) return out;
    for (const auto& way : ways) {
        if (!way.starts_with(k_wt) || !way.ends_with(hash) || way.size() < k_wt.size() + hash.size() + 1 ||
            way[way.size() - hash.size() - 1] != '#')
            continue;
        const std::string_view rest = std::string_view(way).substr(k_wt.size());
        const std::string_view host = rest.substr(0, rest.find('/'));
        if (is_relay_host(host)) continue;
        out.push_back(way);
    }
    return out;
}

std::string offer_line(bool relayed, std::string_view own_hash) {
    return relayed ? "HAIL.BACK " + std::string(own_hash) : std::string("DOOR.BACK");
}

bool take_back(const std::string& hash, const net::Session& conn) {
    const std::string host = conn.remote_address();
    auto held = std::make_shared<Held>(conn, std::string(), host, is_relay_host(host));
    held->offered.store(true);
    if (prefer(std::string(k_wt) + "#" + hash, held)) return true;
    held->leave_open.store(true);
    return false;
}

Result<void> offer(const std::string& way, const std::string& address, const std::shared_ptr<Held>& held,
                   const DaemonRef& daemon) {
    auto link = daemon.lock();
    if (!link || !held) return {};
    if (held->offered.exchange(true)) return {};  // a connection is offered once
    const auto runtime = rt::current();
    if (!runtime) return {};
    auto job = [way, address, held, link = std::move(link)] { offer_back(way, address, held, link, nullptr); };
    runtime->blocking(std::move(job));
    return {};
}

}  // namespace tarnwick::peer::wt
