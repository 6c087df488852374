// A touch of a space and the start of its follow-up task.

#include "daemon/sync/touched.hpp"

#include <iostream>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/follow.hpp"
#include "daemon/sync/turns.hpp"
#include "door/live_space.hpp"

namespace tarnwick::daemon {

namespace {

bool fast_space(Daemon& d, std::string_view address) {
    if (const auto home = home_address(d); home && *home == address) return true;
    const auto live = live_space(d, address);
    return live && live->space.read([](const space::Space& record) { return record.chat.has_value(); });
}

}  // namespace

Result<void> touched(Daemon& d, std::string_view address, Exchange exchange, Push push, Folded folded) {
    Touches& touches = d.turns().touches;
    // Without a runtime no task could start, and a pending mark left behind
    // would swallow every later touch of the space.
    if (!touches.pacer && !Runtime::current()) return {};
    const TouchFlags flags{exchange == Exchange::yes, push == Push::yes};
    // Within a burst a task is waiting already: merge without looking up
    // whether the space is fast, which only a new task's wait needs.
    if (folded == Folded::no && touches.merge_if_pending(address, flags)) return {};
    const bool fast = folded == Folded::no && fast_space(d, address);
    const auto wait = touches.touch(address, fast, flags, d.env().steady_now(), folded);
    if (!wait) return {};

    std::weak_ptr<Daemon> weak = d.me();
    auto run = [weak, address = std::string(address)]() {
        const auto held = weak.lock();
        if (!held || held->stopping.load()) return;  // the pending flags stay: the daemon is going
        Touches& touches = held->turns().touches;
        const auto steps = touches.steps ? touches.steps : daemon_steps(*held);
        follow_up(*steps, touches, held->env(), address, std::cerr);
    };
    if (touches.pacer) {
        touches.pacer(*wait, std::move(run));
        return {};
    }
    Runtime* runtime = Runtime::current();
    if (!runtime) return {};
    runtime->after(*wait, [runtime, run = std::move(run)]() mutable { runtime->blocking(std::move(run)); });
    return {};
}

void touch(Daemon& d, std::string_view address) { (void)touched(d, address, Exchange::yes, Push::yes); }

}  // namespace tarnwick::daemon
