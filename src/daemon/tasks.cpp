#include "daemon/tasks.hpp"

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/runtime.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

struct Loop {
    std::weak_ptr<Daemon> daemon;
    std::chrono::steady_clock::duration period;
    std::function<void(Daemon&)> body;
    std::chrono::steady_clock::time_point due;
};

void tick(Runtime& runtime, std::shared_ptr<Loop> loop) {
    {
        const auto daemon = loop->daemon.lock();
        if (!daemon) return;
        loop->body(*daemon);
    }  // no strong handle is held while waiting
    loop->due += loop->period;
    const auto now = std::chrono::steady_clock::now();
    if (loop->due < now) loop->due = now;
    runtime.after(loop->due - now, [&runtime, loop] { tick(runtime, loop); });
}

}  // namespace

bool soon(std::string label, std::function<Result<void>()> work) {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) return false;
    runtime->blocking([label = std::move(label), work = std::move(work)] {
        if (auto done = work(); !done) diag(label, done.error().message);
    });
    return true;
}

void every(const std::shared_ptr<Daemon>& d, std::chrono::steady_clock::duration first,
           std::chrono::steady_clock::duration period, std::function<void(Daemon&)> body) {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr || !d) return;
    auto loop = std::make_shared<Loop>(Loop{d, period, std::move(body), std::chrono::steady_clock::now() + first});
    runtime->after(first, [runtime, loop] { tick(*runtime, loop); });
}

}  // namespace tarnwick::daemon
