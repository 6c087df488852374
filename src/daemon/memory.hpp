#pragma once
// The daemon's heap. glibc's malloc gives each thread that allocates an
// arena of its own, up to eight per core, and keeps what is freed in it for
// that arena's next use; with the door pool's 64 threads and more, each
// large request left its buffers in another arena, and the program's
// resident memory rose with every transfer and stayed there. So the program
// bounds its arenas before any thread starts, hands buffers of a MiB or more
// straight back to the system when freed (a request's body, a file part),
// and gives back what its arenas hold free once a few MiB were freed into
// them (malloc by itself gives back only the top of an arena).
//
// `bound_heap` from `main` before any thread; the loop from a runtime thread.
// `GiveBack::look` from any thread; giving back holds each arena's lock in
// turn while it walks it, never more than one.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "door/request_budget.hpp"
#include "net/conn.hpp"
#include "peer/reply.hpp"

namespace tarnwick::daemon {

class Daemon;

// Arenas the program's threads share: enough that the few threads that
// allocate at once rarely wait on each other, few enough that freed memory
// is found again by the next request instead of being kept per thread.
inline constexpr int k_malloc_arenas = 4;
// Blocks of this size or more are mapped apart and unmapped when freed.
inline constexpr std::size_t k_mapped_from = 1024 * 1024;
// How much resident memory may grow, or memory in use in the arenas fall,
// since they last gave back, before they give back again.
inline constexpr std::size_t k_kept_free = 4 * 1024 * 1024;
// How often the arenas are looked at.
inline constexpr std::chrono::seconds k_give_back_every{5};

// What syncing with one other device adds to the program's idle memory, at
// most, whatever the sizes and counts of the files: the requests that
// device's connection holds at this door (`door::k_connection_request_bound`)
// and each joined into one text as it is answered, the bytes the transport
// keeps unread for the connection, the part this device's own client reads
// or sends, and the free memory the arenas may keep. About 65 MiB.
inline constexpr std::size_t k_sync_memory_bound = 2 * door::k_connection_request_bound + net::k_connection_window +
                                                   peer::k_max_part_reply + k_kept_free;

// Sets the bounds above, for the whole process.
void bound_heap();

// This process's resident bytes; 0 when /proc cannot say.
std::size_t resident_bytes();

// Hands the arenas' free memory back to the system when, since they last
// gave back, resident memory grew past its least figure or the memory in
// use in them fell, by more than `k_kept_free`: either says that memory was
// taken and let go since (between two looks, or after a give-back in the
// middle of a transfer). An idle program is never trimmed again and again.
// One look at a time.
class GiveBack {
public:
    // Takes the figures as they are now as the first ones.
    GiveBack();
    // Whether it gave back.
    bool look();

private:
    std::mutex mutex_;
    std::size_t resident_ = 0;  // the least resident figure since the last give-back
    std::size_t in_use_ = 0;    // in use in the arenas at the last give-back, or more since
};

// Looks every `k_give_back_every` while the daemon lives.
void start_give_back_loop(const std::shared_ptr<Daemon>& d);

}  // namespace tarnwick::daemon
