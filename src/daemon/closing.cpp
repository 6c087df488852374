#include "daemon/closing.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/published/published.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/runtime.hpp"
#include "daemon/signoff.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tray_asks.hpp"
#include "door/live_space.hpp"
#include "substrate/publisher.hpp"
#include "substrate/relay.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

// Runs on the blocking pool when there is a runtime, else on a thread of
// its own (a shutdown after the runtime is gone).
void run_blocking(std::function<void()> work) {
    if (Runtime* runtime = Runtime::current()) runtime->blocking(std::move(work));
    else std::thread(std::move(work)).detach();
}

}  // namespace

Result<std::vector<hail::SignedPacket>> closing_signs(Daemon& d, std::string_view space, const DoorFacts* facts) {
    // A space that is not live here has nothing announced to close.
    auto kept = space_any(d, space);
    if (!kept) return std::vector<hail::SignedPacket>{};
    auto live = live_space(d, space);
    if (!live) return std::vector<hail::SignedPacket>{};
    // Taken under the publish turn: a run that is settling finishes first,
    // and none that follows finds anything to sign again.
    PublishedMap published;
    std::unique_lock<std::mutex> signs_in_turn;
    {
        std::lock_guard turn(live->publish_turn);
        published = live->published.write([](auto& map) { return std::exchange(map, {}); });
        live->signed_addresses.write([](auto& set) { set.clear(); });
        // A run that settled before signs first, so that its open records
        // never come after these closed ones.
        signs_in_turn = std::unique_lock(live->sign_turn);
    }
    if (!published.empty()) live->notice();
    std::vector<RecordSpec> specs;
    const DoorFacts closed = facts ? *facts : DoorFacts::closed();
    for (const auto& [address, targets] : published) {
        auto key = signs_published(d, kept->record, targets, Withdrawal::yes);
        if (!key) continue;  // the space's own files, or a seat without its key
        specs.emplace_back(published_spec(closed, std::move(key->key), std::nullopt), hail::Door::closed);
    }
    return sign_records(d, std::move(specs));
}

bool hand_off_signs(Daemon& d, const std::vector<hail::SignedPacket>& signs) {
    if (!d.tray().signs_off_apart || signs.empty() || d.tray().restarting || d.publisher().relays().empty() ||
        !hail::relay::publish_allowed())
        return false;
    auto handed = signoff::hand_off(d.dir() / "signoff.log", d.publisher().relays(), signs, own_program());
    if (!handed) {
        diag("daemon", "closed signs not handed off: " + handed.error().message);
        return false;
    }
    return true;
}

void push_signs(Daemon& d, std::vector<hail::SignedPacket> signs, std::chrono::steady_clock::duration limit,
                std::function<void(std::size_t)> done) {
    if (signs.empty()) {
        done(0);
        return;
    }
    struct Count {
        std::mutex mutex;
        std::size_t running = 0;
        std::function<void(std::size_t)> done;  // emptied once called
    };
    auto count = std::make_shared<Count>();
    count->running = signs.size();
    count->done = std::move(done);
    const auto finish = [count](bool deadline) {
        std::function<void(std::size_t)> done;
        std::size_t running = 0;
        {
            std::lock_guard lock(count->mutex);
            if (!count->done || (!deadline && count->running > 0)) return;
            done = std::move(count->done);
            count->done = nullptr;
            running = count->running;
        }
        done(running);
    };
    auto publisher = d.publisher_handle();
    for (auto& sign : signs)
        run_blocking([publisher, count, finish, sign = std::move(sign)] {
            publisher->push(sign);
            {
                std::lock_guard lock(count->mutex);
                --count->running;
            }
            finish(false);
        });
    if (Runtime* runtime = Runtime::current()) {
        runtime->after(limit, [finish] { finish(true); });
    } else {
        std::thread([finish, limit] {
            std::this_thread::sleep_for(limit);
            finish(true);
        }).detach();
    }
}

void push_behind(Daemon& d, std::vector<hail::SignedPacket> signs) {
    run_blocking([publisher = d.publisher_handle(), signs = std::move(signs)] {
        for (const auto& sign : signs) publisher->push(sign);
    });
}

}  // namespace tarnwick::daemon
