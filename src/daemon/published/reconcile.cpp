// One device brings what runs on it in line with a space's record and rows:
// wakes its sessions, settles its seats, hands over what a newer device of
// the person took, carries out one drop, and rewrites its own session rows.

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/published/session_rows.hpp"
#include "daemon/published/things.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "rows/multihost.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::daemon {
namespace {

// The ids a chain of runs (a run, its fresh run after a hand-over, and the
// runs a drop sets off) already stopped or dropped, on this thread. A
// fresh run stops or drops only what is not in it, so a stop or a drop
// that leaves its session in place ends the chain instead of repeating.
struct ReconcileChain {
    int depth = 0;
    std::vector<std::string> done;  // "<address>/<id>"

    bool has(std::string_view address, std::string_view id) const {
        const std::string mark = std::string(address) + "/" + std::string(id);
        return std::ranges::find(done, mark) != done.end();
    }
    void add(std::string_view address, std::string_view id) {
        done.push_back(std::string(address) + "/" + std::string(id));
    }
};
thread_local ReconcileChain reconcile_chain;

struct InReconcileChain {
    InReconcileChain() { ++reconcile_chain.depth; }
    ~InReconcileChain() {
        if (--reconcile_chain.depth == 0) reconcile_chain.done.clear();
    }
    InReconcileChain(const InReconcileChain&) = delete;
    InReconcileChain& operator=(const InReconcileChain&) = delete;
};

struct ReconcileDrops {
    std::map<std::string, space::AllowRow> allows;
    std::map<std::string, std::pair<std::string, std::uint64_t>> dropped;
};

}  // namespace

Result<void> reconcile_sessions(Daemon& d, std::string_view address) {
    const InReconcileChain in_chain;
    const auto live = live_space(d, address);
    if (!live) return {};
    wake_sessions(d, live);
    say_failed(address, "seats", settle_seats(d, address));
    if (live->space.read([](const space::Space& record) { return record.replica.has_value(); }))
        TRY(take_seats(d, address));
    const space::Space record = live->space.read([](const space::Space& kept) { return kept; });
    if (record.trial) return {};

    const std::string user = d.user_did();
    const std::string device = device_did(d);
    const Runs runs = live->runs.read([](const Runs& kept) { return kept; });

    // Kept while the rows stand: a run with nothing changed parses none.
    const auto rows = seats_and_sessions(d, address);
    const auto multi = multihost::multi_of(rows->seats);
    std::vector<std::string> stops = handed_over(runs, rows->sessions, multi, user, device);
    std::erase_if(stops, [&](const std::string& id) { return reconcile_chain.has(address, id); });
    if (!stops.empty()) {
        for (const std::string& id : stops) {
            TRY(stop_here(d, address, id));
            reconcile_chain.add(address, id);
        }
        return reconcile_sessions(d, address);
    }

    const std::string name = space::device_name(user, device);
    const auto drops = read_kept(d, address, [](const store::Store& log) {
        return ReconcileDrops{space::allows_in(log), space::dropped_in(log)};
    });
    const auto allow = drops->allows.find(name);
    const bool allow_any = allow != drops->allows.end() && allow->second.remove;
    auto dropped = drops->dropped;
    std::erase_if(dropped, [&](const auto& entry) { return reconcile_chain.has(address, entry.first); });
    if (const auto id = to_drop(record, dropped, user, allow_any)) {
        reconcile_chain.add(address, *id);
        TRY(drop_session(d, address, *id));
        return {};
    }

    return rewrite_session_rows(d, *live, record, runs, user, device);
}

}  // namespace tarnwick::daemon
