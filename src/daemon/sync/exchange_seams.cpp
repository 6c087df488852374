/*
 * Passes the two card calls to the people area, while the two storage calls only answer with a
 * seam error naming what was asked for, and neither reads nor changes the profile.
 */
#include "daemon/sync/exchange_seams.hpp"

#include "daemon/daemon.hpp"
#include "daemon/people/people.hpp"

namespace tarnwick::daemon {

std::optional<CardPair> own_card_offer(Daemon& d) { return own_card(d); }
Result<StorageUse> storage_of(Daemon&) { return seam("the profile's storage budget"); }
Result<void> storage_took(Daemon&, std::uint64_t) { return seam("the profile's storage use"); }
void take_view_cards(Daemon& d, std::string_view address, const json& people, std::string_view way,
                     const hail::CapabilityKey& key, std::string_view token) {
    take_cards_from(d, address, people, way, key, token);
}

}  // namespace tarnwick::daemon
