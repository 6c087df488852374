// What an on-demand copy keeps of the files it reads: a file fetched from
// another device written here, and a file read marked opened. Both run
// detached from the request that started them, under the space's exchange
// turn, so that they never interleave with a sync exchange of the space.

#include <iostream>
#include <memory>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "model/space_paths.hpp"
#include "store/staging.hpp"
#include "store/sync_state.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::daemon {

namespace sync = store::sync;

namespace {

// Runs `work` on the blocking pool when there is one, else here.
void off_the_request(std::function<void()> work) {
    if (auto* runtime = Runtime::current()) {
        runtime->blocking(std::move(work));
        return;
    }
    work();
}

// `work` with the copy's folder, under its exchange turn, on the blocking
// pool; nothing when the turn or the copy cannot be had.
void in_exchange_turn(Daemon& d, std::string address, std::function<void(const std::filesystem::path&)> work) {
    off_the_request([weak = d.me(), address = std::move(address), work = std::move(work)]() mutable {
        const auto daemon = weak.lock();
        if (!daemon) return;
        copy_in_turn(*daemon, std::move(address), [work = std::move(work)](Result<CopyInTurn> copy) {
            if (!copy) return;
            auto held = std::make_shared<CopyInTurn>(std::move(*copy));
            off_the_request([held, work] {
                work(held->folder);
                held->turn.release();
            });
        });
    });
}

std::uint64_t now_s(Daemon& d) {
    const std::uint64_t ms = d.env().now_ms();
    return ms / 1000;
}

}  // namespace

void keep_fetched(Daemon& d, std::string address, std::string path, std::string bytes) {
    if (!on_demand(d, address)) return;
    const auto safe = space::safe_path(path);
    if (!safe || safe->empty()) return;
    const std::string wire = space::wire_path(*safe);
    in_exchange_turn(d, address, [weak = d.me(), address, wire, bytes = std::move(bytes)](const auto& folder) {
        const auto daemon = weak.lock();
        if (!daemon) return;
        const std::string hash = blake3_hex(as_bytes(bytes));
        auto written = sync::write_file(folder, wire, as_bytes(bytes), daemon->env());
        if (!written) {
            std::cerr << address << ": keeping " << wire << ": " << written.error().message << "\n";
            return;
        }
        auto saved = sync::update_state(folder, [&](sync::State& kept) {
            sync::note_seen(kept, folder, wire, hash, daemon->env());
            kept.opened[wire] = now_s(*daemon);
        });
        if (!saved) std::cerr << address << ": keeping " << wire << ": " << saved.error().message << "\n";
    });
}

void note_opened(Daemon& d, std::string address, std::string path) {
    if (!on_demand(d, address)) return;
    in_exchange_turn(d, std::move(address), [weak = d.me(), path = std::move(path)](const auto& folder) {
        const auto daemon = weak.lock();
        if (!daemon) return;
        const std::uint64_t now = now_s(*daemon);
        (void)sync::update_state(folder, [&](sync::State& kept) {
            if (kept.seen.contains(path)) kept.opened[path] = now;
        });
    });
}

}  // namespace tarnwick::daemon
