#include "daemon/ways/at_device.hpp"

#include <memory>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/spaces/spaces.hpp"
#include "peer/race.hpp"
#include "peer/ways.hpp"
#include "peer/verbs.hpp"

namespace tarnwick::daemon {

Result<void> at_device_with(Daemon& d, const std::vector<std::string>& ways, const std::string& address,
                            const std::vector<hail::CapabilityKey>& keys, const Signer& signer,
                            const DoorRequest& request) {
    auto peer_signer = std::make_shared<const peer::Signer>(peer::Signer{signer.did, signer.delegation, signer.key});
    // The race takes a session kept for an envelope way, an exchange's or
    // this map's, before it signs in there afresh.
    peer::wt::KeptSignIns kept = d.caches().sign_ins.for_envelopes(address, ways, signer.did, keys);
    if (!keys.empty())
        for (const auto& way : ways)
            if (!peer::wt::is_wt(way) && !kept.contains(way))
                if (auto token = d.caches().door_sessions.get(address + " " + way))
                    kept.emplace(way, peer::Hello{*token, std::nullopt, std::nullopt, std::nullopt});
    auto won = peer::wt::race_blocking(ways, address, keys, peer_signer, daemon_link(d), std::move(kept));
    if (!won) return std::unexpected(Error(won.error()));
    const std::string& way = ways.at(won->index);
    const std::string kept_under = address + " " + way;

    // A kept session the door still knew keeps the age it has.
    if (won->sign_in && won->sign_in->kept)
        return request(AtDoor{way, address, keys.front(), won->sign_in->hello.token});
    std::pair<peer::Hello, std::size_t> signed_in;
    if (won->sign_in) {
        signed_in = {std::move(won->sign_in->hello), won->sign_in->key_index};
    } else {
        if (auto token = d.caches().door_sessions.get(kept_under); token && !keys.empty()) {
            // A kept token that fails for any reason earns a fresh sign-in.
            if (request(AtDoor{way, address, keys.front(), *token})) return {};
        }
        auto fresh = peer::hello_with(way, address, *peer_signer, keys);
        if (!fresh) return std::unexpected(Error(fresh.error()));
        signed_in = std::move(*fresh);
    }
    // A session under an older key serves this call only.
    if (signed_in.second == 0) d.caches().door_sessions.put(kept_under, signed_in.first.token);
    return request(AtDoor{way, address, keys.at(signed_in.second), signed_in.first.token});
}

Result<std::optional<std::string>> from_door_ways(Daemon& d, std::vector<std::string> ways, const std::string& address,
                                                  const std::string& path, bool listing) {
    hail::CapabilityKey key = TRY(space_cap(d, address));
    const Signer who = signer(d);
    const auto held = d.arc();  // the daemon outlives the fetch
    if (!held || d.stopping.load()) return fail(ErrorKind::unavailable, "shut down");
    const std::vector<hail::CapabilityKey> keys{std::move(key)};
    return at_device<std::optional<std::string>>(
        *held, ways, address, keys, who,
        [&](const AtDoor& at) -> Result<std::optional<std::string>> {
            const peer::Door door{at.way, at.address, at.key, at.token};
            auto got = listing ? peer::tree(door, path) : peer::get_file(door, path);
            if (!got) return std::unexpected(Error(got.error()));
            return std::move(*got);
        });
}

}  // namespace tarnwick::daemon
