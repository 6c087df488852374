#include "daemon/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "daemon/runtime.hpp"
#include "daemon/tasks.hpp"
#include "util/part_buffers.hpp"

namespace tarnwick::daemon {

void bound_heap() {
    (void)::mallopt(M_ARENA_MAX, k_malloc_arenas);
    // A fixed threshold also stops glibc from raising it to the size of the
    // last large block freed, which would keep every later one in an arena.
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(k_mapped_from));
}

std::size_t resident_bytes() {
    // statm: the process's size and its resident pages.
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const bool read = std::fscanf(f, "%lu %lu", &size, &resident) == 2;
    std::fclose(f);
    return read ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

GiveBack::GiveBack() : resident_(resident_bytes()), in_use_(::mallinfo2().uordblks) {}

bool GiveBack::look() {
    const std::unique_lock held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return false;
    const std::size_t resident = resident_bytes();
    const std::size_t in_use = ::mallinfo2().uordblks;
    resident_ = std::min(resident_, resident);
    in_use_ = std::max(in_use_, in_use);
    if (resident <= resident_ + k_kept_free && in_use + k_kept_free >= in_use_) return false;
    (void)::malloc_trim(0);
    resident_ = resident_bytes();
    in_use_ = in_use;
    return true;
}

void start_give_back_loop(const std::shared_ptr<Daemon>& d) {
    auto give_back = std::make_shared<GiveBack>();
    // Giving back waits on the arenas' locks: off the network's threads.
    every(d, k_give_back_every, k_give_back_every, [give_back](Daemon&) {
        if (Runtime* runtime = Runtime::current())
            runtime->blocking([give_back] {
                // The part buffers kept for the next part go once the
                // transfers stopped, before the arenas are looked at.
                (void)parts::let_go_idle();
                (void)give_back->look();
            });
    });
}

}  // namespace tarnwick::daemon
