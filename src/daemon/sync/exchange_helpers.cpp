/*
 * Reports refused rows, and turns a locked store into a plain shared handle.
 */
#include "daemon/sync/exchange_helpers.hpp"

#include <iostream>

namespace tarnwick::daemon {

void note_refused(std::string_view space, std::string_view peer, std::string_view shelf, std::uint64_t rows) {
    if (rows == 0) return;
    std::cerr << space << ": " << rows << " row(s) of " << shelf << " from " << peer
              << " left out: not their authors'\n";
}

std::shared_ptr<RowStore> opened(HeldStore held) {
    // The handle is taken out first, so the store is still held when the lock goes.
    auto handle = std::move(held.handle);
    { [[maybe_unused]] auto released = std::move(held.lock); }
    return handle;
}

}  // namespace tarnwick::daemon
