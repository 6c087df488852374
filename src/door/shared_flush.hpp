#pragma once
// A durable write to a store held by many callers: the write happens under
// the store's guard with its flush left owed, and the flush is waited for
// once the guard is let go. Writers that come together then share one
// flush (see `store::Flusher`) instead of each flushing in turn behind the
// guard; each is still answered only once its own bytes are on disk.

#include <utility>

#include "door/exclusive.hpp"
#include "store/store.hpp"

namespace tarnwick::door {

// Waits for what `owed` covers; on a failed flush, mends the store under
// its guard before the error goes back, so that nobody reads an op it was
// told was not written.
inline store::StoreResult<void> wait_flushed(Exclusive<store::Store>& rows, const store::Owed& owed) {
    auto flushed = owed.wait();
    if (!flushed) (void)rows.lock()->mend();
    return flushed;
}

// Runs `write(store)` (a write made with `store::Flush::later`, giving a
// StoreResult) under the guard, then waits for its flush with the guard let go.
template <class Write>
auto write_flushed_apart(Exclusive<store::Store>& rows, Write&& write) {
    store::Owed owed;
    auto result = [&] {
        auto held = rows.lock();
        auto written = std::forward<Write>(write)(*held);
        owed = held->owed();
        return written;
    }();
    if (!result) return result;
    if (auto flushed = wait_flushed(rows, owed); !flushed) return decltype(result)(std::unexpected(flushed.error()));
    return result;
}

}  // namespace tarnwick::door
