// Nudges to other doors, and the marks of door reach and of a lapsed copy
// that the owner's views read.

#include <iostream>
#include <thread>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/ways.hpp"
#include "daemon/ways/ways.hpp"
#include "peer/envelope.hpp"
#include "peer/marks.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;
namespace ss = store::sync;

namespace {

// On the blocking pool of the caller's runtime; a thread of its own has no
// runtime, and the work then gets a thread of its own too.
void detached(std::function<void()> work) {
    if (Runtime* runtime = Runtime::current()) {
        runtime->blocking(std::move(work));
        return;
    }
    std::thread(std::move(work)).detach();
}

}  // namespace

// Without a capability key for the space nothing is sent. Otherwise each device gets a job of its
// own, so a slow door does not hold up the others or the caller, and no failure is reported back.
void nudge(Daemon& d, std::string_view address, std::vector<DoorWay> ways) {
    auto keys = hail_caps(d, address);
    if (!keys || keys->empty()) return;
    const Signer who = signer(d);
    for (auto& [device, texts] : doors_by_device(std::move(ways))) {
        // Has to come before the job below, which takes the texts by move and leaves them empty
        // here.
        peer::try_again(texts);
        // The job may run after the caller has returned, so it owns copies of the address, keys
        // and signer. The daemon is held weakly: a waiting job does not keep it alive, and does
        // nothing once it is gone or stopping.
        detached([weak = d.me(), texts = std::move(texts), space = std::string(address), keys = *keys, who] {
            const auto held = weak.lock();
            if (!held || held->stopping.load()) return;
            (void)at_device_with(*held, texts, space, keys, who, [](const AtDoor& at) -> Result<void> {
                auto reply = peer::envelope_within(at.way, at.address, at.key, "SYNC.NUDGE s:" + at.token, "",
                                                   peer::k_envelope_secs);
                if (!reply) return std::unexpected(Error(reply.error()));
                // A reply that arrived can still be a refusal, so 401 and 403 become an error
                // here; other statuses pass as delivered.
                if (reply->status == 401 || reply->status == 403)
                    return fail(ErrorKind::forbidden, std::string(k_refused_session));
                return {};
            });
        });
    }
}

void nudge_own_doors(Daemon& d, std::string_view address) {
    // Looking up the ways is part of the job too, so the caller waits for none of it.
    detached([weak = d.me(), space = std::string(address)] {
        const auto held = weak.lock();
        if (!held) return;
        nudge(*held, space, mine(*held, ways_in(*held, space, space)));
    });
}

void note_reach(Daemon& d, std::string_view door, bool answered) {
    std::optional<bool> before;
    d.caches().answered.with([&](auto& map) {
        // An existing entry is left as it is, so `before` stays empty only for a door not yet in
        // the map.
        auto [it, made] = map.try_emplace(std::string(door), answered);
        if (!made) before = std::exchange(it->second, answered);
    });
    // A door heard of for the first time is news only if it answered. The answers no, yes, yes, no
    // for a new door tell the views twice: at the first yes and at the last no.
    if (before ? *before != answered : answered) tell_changed(d, "status", std::nullopt);
}

void set_lapsed(Daemon& d, const fs::path& folder, std::string_view address, bool lapsed) {
    const std::uint64_t now = d.env().now_ms() / 1000;
    // Zero stands for not lapsed, so a lapse at clock second 0 is stored as 1.
    const std::uint64_t mark = lapsed ? (now == 0 ? 1 : now) : 0;
    bool differs = false;
    auto saved = change_sync_state(d, address, folder, [&](ss::State& state) {
        // Only lapsed or not is compared, never the time. A copy marked at 500 and reported lapsed
        // again at 900 keeps 500, and the views are not told again.
        differs = lapsed ? state.lapsed == 0 : state.lapsed != 0;
        if (!differs) return false;
        state.lapsed = mark;
        return true;
    });
    if (!saved) std::cerr << "sync " << address << ": " << saved.error().message << '\n';
    if (differs) tell_changed(d, "joined", std::nullopt);
}

std::optional<std::string> removed_from(Daemon& d, std::string_view address) {
    auto copy = replica_dir(d, address);
    // A space with no copy here, or a copy whose mark is zero, gives no notice.
    if (!copy || ss::State::shared(copy->folder, d.env())->lapsed == 0) return std::nullopt;
    const std::string name = copy->record.name.empty() ? std::string("this space") : copy->record.name;
    return "You were removed from " + name + ": new files are not taken into it. What you had stays on this computer.";
}

}  // namespace tarnwick::daemon
