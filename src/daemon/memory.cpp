#include "daemon/memory.hpp"

#include <malloc.h>

#include "daemon/runtime.hpp"
#include "daemon/tasks.hpp"

namespace tarnwick::daemon {

void bound_heap() {
    (void)::mallopt(M_ARENA_MAX, k_malloc_arenas);
    // A fixed threshold also stops glibc from raising it to the size of the
    // last large block freed, which would keep every later one in an arena.
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(k_mapped_from));
}

bool give_back_freed() {
    const struct mallinfo2 held = ::mallinfo2();
    if (held.fordblks <= k_kept_free) return false;
    (void)::malloc_trim(0);
    return true;
}

void start_give_back_loop(const std::shared_ptr<Daemon>& d) {
    // The walk of the arenas waits on their locks: off the network's threads.
    every(d, k_give_back_every, k_give_back_every, [](Daemon&) {
        if (Runtime* runtime = Runtime::current()) runtime->blocking([] { (void)give_back_freed(); });
    });
}

}  // namespace tarnwick::daemon
