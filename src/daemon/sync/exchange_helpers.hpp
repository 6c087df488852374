#pragma once
// Two small helpers the exchanges with other doors share: the one line for
// rows a peer sent in another person's name, and the handle of a store its
// opener has just locked.

#include <cstdint>
#include <memory>
#include <string_view>

#include "daemon/rows/rows.hpp"

namespace tarnwick::daemon {

// "<space>: <n> row(s) of <shelf> from <peer> left out: not their authors'"
// on standard error; nothing for none.
void note_refused(std::string_view space, std::string_view peer, std::string_view shelf, std::uint64_t rows);
// Lets go of the lock and gives the store's shared handle; the store stays
// open for everyone who holds it.
std::shared_ptr<RowStore> opened(HeldStore held);

}  // namespace tarnwick::daemon
