#include "daemon/frames/library.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/frames/usage_counts.hpp"
#include "daemon/keys_read.hpp"
#include "daemon/ports.hpp"
#include "daemon/spaces/spaces.hpp"

namespace tarnwick::daemon {

namespace {

using SessionPairs = std::vector<std::pair<std::string, std::string>>;

bool offer_ready(Daemon& d, const library::Offer& offer, const std::set<std::string>& names) {
    for (const auto& wanted : offer.wants_keys)
        if (wanted == "tarnwick" || names.contains(wanted)) return true;
    if (offer.local_ports.empty()) return false;
    return probe_ports(*d.caches().answering, offer.local_ports);
}

}  // namespace

usage::Summary usage_fold(Daemon& d, const SessionPairs& sessions) {
    return d.use_counts().fold(sessions, d.env().now_ms() / 1000);
}

namespace {

// The library frames' sessions in the person's spaces, by frame id, and the
// frames open in a trial space.
struct Placed {
    std::map<std::string, SessionPairs, std::less<>> sessions;
    std::set<std::string, std::less<>> tried;
};

Placed placed(Daemon& d) {
    Placed out;
    for (const auto& own : spaces(d)) {
        for (const auto& session : own.record.sessions) {
            if (session.frame.empty()) continue;
            if (own.record.trial) out.tried.insert(session.frame);
            else out.sessions[session.frame].emplace_back(own.address, session.id);
        }
    }
    return out;
}

std::set<std::string> key_names(Daemon& d) {
    std::lock_guard lock(d.vault_lock());
    if (auto read = keys::set_names(d.vault())) return std::move(*read);
    return {};
}

void fill_in(Daemon& d, library::Offer& offer, const Placed& placed, const std::set<std::string>& names) {
    if (!offer.wants_keys.empty()) offer.ready = offer_ready(d, offer, names);
    const auto found = placed.sessions.find(offer.id);
    const SessionPairs none;
    const SessionPairs& pairs = found == placed.sessions.end() ? none : found->second;
    for (const auto& [address, id] : pairs) offer.instances.push_back(address);
    offer.trying = placed.tried.contains(offer.id);
    offer.usage = usage_fold(d, pairs);
}

}  // namespace

std::vector<library::Offer> library(Daemon& d) {
    const Placed where = placed(d);
    auto offers = library::on_disk(d.dir());
    const std::set<std::string> names = key_names(d);
    for (auto& offer : offers) fill_in(d, offer, where, names);
    return offers;
}

std::optional<library::Offer> library_entry(Daemon& d, std::string_view id) {
    const Placed where = placed(d);
    auto offer = library::find_on_disk(d.dir(), id);
    if (!offer) return std::nullopt;
    fill_in(d, *offer, where, offer->wants_keys.empty() ? std::set<std::string>{} : key_names(d));
    return offer;
}

bool library_has(const std::filesystem::path& profile, std::string_view id, library::Presents kind) {
    const auto offers = library::on_disk(profile);
    return std::any_of(offers.begin(), offers.end(),
                       [&](const library::Offer& offer) { return offer.id == id && offer.presents == kind; });
}

}  // namespace tarnwick::daemon
