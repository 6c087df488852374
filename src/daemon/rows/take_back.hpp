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

}  // namespace tarnwick::daemon
