#pragma once
// A removed member's changes stamped after their removal, taken back out of
// a space once this device knows of the removal. Until then such changes
// were taken here as a member's; every device judges them by its own rows,
// so one that heard of the removal first refuses them, and the others must
// end up holding what it holds.
//
// Any thread; blocking (the disk). Each shelf's store is locked only while
// its log is rewritten.

#include <cstddef>
#include <string_view>

#include "model/roles.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Makes the removals known to a live space's door first, so that it takes
// none of those changes in again; then drops them from the space's rows,
// its file rows and each of its tables; the file step then sets aside the
// files they had brought as conflict copies, and brings back what stood
// before. Each removal is
// looked for once per run of the program. How many changes went; each
// space that lost some is said on standard error and its pages told.
Result<std::size_t> take_back_removed(Daemon& d, std::string_view address);

// The removals this device acts on: every one but its own person's. A
// removed member's own copies keep what they wrote since, as theirs; only
// the others refuse it and take it back.
roles::Removals others_removed(const Daemon& d, roles::Removals removals);

}  // namespace tarnwick::daemon
