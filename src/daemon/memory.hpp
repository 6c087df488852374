#pragma once
// The daemon's heap. glibc's malloc gives each thread that allocates an
// arena of its own, up to eight per core, and keeps what is freed in it for
// that arena's next use; with the door pool's 64 threads and more, each
// large request left its buffers in another arena, and the program's
// resident memory rose with every transfer and stayed there. So the program
// bounds its arenas before any thread starts, hands buffers of a MiB or more
// straight back to the system when freed (a request's body, a file part),
// and gives back what its arenas hold free once that passes a few MiB.
//
// `bound_heap` from `main` before any thread; the loop from a runtime thread.
// `give_back_freed` from any thread; it holds each arena's lock in turn
// while it walks it, never more than one.

#include <chrono>
#include <cstddef>
#include <memory>

namespace tarnwick::daemon {

class Daemon;

// Arenas the program's threads share: enough that the few threads that
// allocate at once rarely wait on each other, few enough that freed memory
// is found again by the next request instead of being kept per thread.
inline constexpr int k_malloc_arenas = 4;
// Blocks of this size or more are mapped apart and unmapped when freed.
inline constexpr std::size_t k_mapped_from = 1024 * 1024;
// Free memory the arenas may keep before it is handed back.
inline constexpr std::size_t k_kept_free = 8 * 1024 * 1024;
// How often the arenas' free memory is looked at.
inline constexpr std::chrono::seconds k_give_back_every{5};

// Sets the bounds above, for the whole process.
void bound_heap();
// Hands the arenas' free memory back to the system when they hold more than
// `k_kept_free` of it; whether it did.
bool give_back_freed();
// Runs `give_back_freed` every `k_give_back_every` while the daemon lives.
void start_give_back_loop(const std::shared_ptr<Daemon>& d);

}  // namespace tarnwick::daemon
