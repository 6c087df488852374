/*
 * One process-wide slot holds the taker, and each connection handed over goes to a copy of it.
 */
#include "door/back.hpp"

#include <mutex>

namespace tarnwick::door {
namespace {

struct Taker {
    std::mutex mutex;
    TakeBack take;
};

Taker& taker() {
    static Taker t;
    return t;
}

}  // namespace

void set_take_back(TakeBack take) {
    auto& t = taker();
    std::lock_guard lock(t.mutex);
    t.take = std::move(take);
}

Result<bool> take_back(const std::string& hash, const net::Session& conn) {
    TakeBack take;
    {
        auto& t = taker();
        std::lock_guard lock(t.mutex);
        // The copy stays callable even if another thread replaces the taker before the call below.
        take = t.take;
    }
    if (!take) return fail(ErrorKind::unavailable, "connections offered back are kept only while the peer transport runs");
    return take(hash, conn);
}

}  // namespace tarnwick::door
