#pragma once
// What a full exchange calls after the files in areas not built yet. Each
// is a seam (an Error of kind not_built) until its area is built and takes
// it over into its own header: the exchange calls them in their order and
// passes over a not_built answer, so that nothing is claimed done.
//
// Any thread; blocking.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "substrate/capability.hpp"
#include "substrate/card.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The person's own signed card: the one held, else signed anew from the
// keeper record (cards).
Result<hail::SignedCard> own_card(Daemon& d);

// The profile's bytes used and its byte budget (owner views).
struct StorageUse {
    std::uint64_t used = 0;
    std::uint64_t budget = 0;
};
Result<StorageUse> storage_of(Daemon& d);
Result<void> storage_took(Daemon& d, std::uint64_t bytes);

// The members' cards the space view carried, and missing photos (presence
// and the book).
Result<void> take_cards(Daemon& d, std::string_view address, const json& people, std::string_view way,
                        const hail::CapabilityKey& key, std::string_view token);
// Chat marks after an exchange that merged something or not (chats).
Result<void> mark_got(Daemon& d, std::string_view address, bool merged);

}  // namespace tarnwick::daemon
