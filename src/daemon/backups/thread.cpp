// The backup thread: a fresh operating-system thread per job, named so
// that `ps -L` and /proc tell it apart, at the lowest CPU and I/O priority
// so that a large snapshot yields to the person's work.

#include <pthread.h>

#include <system_error>
#include <thread>

#include "daemon/backups/backups.hpp"

namespace tarnwick::daemon {

Result<void> start_backup_thread(std::function<void()> body) {
    try {
        std::thread([body = std::move(body)]() mutable {
            (void)::pthread_setname_np(::pthread_self(), "backup");
            backup::lower_this_thread();
            try {
                body();
            } catch (...) {
                // What the job held goes with it below; its channel closes
                // without a result.
            }
            body = nullptr;
        }).detach();
    } catch (const std::system_error& e) {
        return fail(ErrorKind::io, e.code().message());
    }
    return {};
}

}  // namespace tarnwick::daemon
