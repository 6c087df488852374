#include "daemon/sync/exchange_seams.hpp"

#include "daemon/daemon.hpp"

namespace tarnwick::daemon {

Result<hail::SignedCard> own_card(Daemon& d) {
    if (auto held = d.held_own_card()) return std::move(held->first);
    return seam("signing the person's own card");
}
Result<StorageUse> storage_of(Daemon&) { return seam("the profile's storage budget"); }
Result<void> storage_took(Daemon&, std::uint64_t) { return seam("the profile's storage use"); }
Result<void> take_cards(Daemon&, std::string_view, const json&, std::string_view, const hail::CapabilityKey&,
                        std::string_view) {
    return seam("members' cards from a door");
}
Result<void> mark_got(Daemon&, std::string_view, bool) { return seam("chat marks"); }

}  // namespace tarnwick::daemon
