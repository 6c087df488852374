// The steps of the writing pass that the keeper rows, the library marks and
// the take-overs of the old lists fill in; each adds nothing for now.

#include "daemon/own_rows/own_rows.hpp"

namespace tarnwick::daemon {

// A seam another change fills: the people lists kept in the vault.
Result<void> take_over_people(Daemon&) { return {}; }
// A seam another change fills: the lists kept whole under exact keys.
Result<void> take_over_hashed(Daemon&, std::string_view, std::string_view) { return {}; }
// A seam another change fills: the lists kept whole by an id member.
Result<void> take_over_list(Daemon&, std::string_view, std::string_view, std::string_view) { return {}; }
// A seam another change fills: the followers file.
Result<void> take_over_followers(Daemon&) { return {}; }
// A seam another change fills: the keeper rows and the library row.
Result<void> keeper_step(Daemon&, PassRows&) { return {}; }

}  // namespace tarnwick::daemon
