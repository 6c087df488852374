// The backup thread: a fresh operating-system thread per job, named so
// that `ps -L` and /proc tell it apart, at the lowest CPU and I/O priority
// so that a large snapshot yields to the person's work.

#include <pthread.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "daemon/backups/backups.hpp"

namespace tarnwick::daemon {

namespace {

// A test that waits on a snapshot keeps the backup thread at the program's
// own priority with `TARNWICK1_TEST_BACKUP_PRIORITY=kept`: on a machine
// kept busy by other work a thread at nice 19 gets next to no time, and the
// test would wait on the machine's load rather than on the program.
bool lowered() {
    static const bool kept = [] {
        const char* value = std::getenv("TARNWICK1_TEST_BACKUP_PRIORITY");
        return value != nullptr && std::string_view(value) == "kept";
    }();
    return !kept;
}

}  // namespace

Result<void> start_backup_thread(std::function<void()> body) {
    try {
        std::thread([body = std::move(body)]() mutable {
            // Named once lowered: a thread seen as "backup" already runs as one.
            if (lowered()) backup::lower_this_thread();
            (void)::pthread_setname_np(::pthread_self(), "backup");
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
