#pragma once
// What a full exchange calls after the files for the people's cards: the
// person's own card to offer and the members' cards a space view carried.
//
// Any thread; blocking.

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "substrate/capability.hpp"
#include "substrate/card.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The person's own card and photo to offer, when there is one (cards).
std::optional<std::pair<hail::SignedCard, std::optional<Bytes>>> own_card_offer(Daemon& d);

// The members' cards the space view carried, and missing photos fetched
// from that door (cards). Failures are printed.
void take_view_cards(Daemon& d, std::string_view address, const json& people, std::string_view way,
                     const hail::CapabilityKey& key, std::string_view token);

}  // namespace tarnwick::daemon
