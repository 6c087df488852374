/*
 * Passes the exchange's two card calls on to the people area with their arguments unchanged,
 * keeping no state and adding no checks of its own.
 */
#include "daemon/sync/exchange_cards.hpp"

#include "daemon/daemon.hpp"
#include "daemon/people/people.hpp"

namespace tarnwick::daemon {

std::optional<CardPair> own_card_offer(Daemon& d) { return own_card(d); }
void take_view_cards(Daemon& d, std::string_view address, const json& people, std::string_view way,
                     const hail::CapabilityKey& key, std::string_view token) {
    take_cards_from(d, address, people, way, key, token);
}

}  // namespace tarnwick::daemon
