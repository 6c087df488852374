/*
 * Follows the row log of a live space and turns its rows into calls on a RowEffects. watch_rows
 * subscribes to the log's broadcast; a ready receiver calls wake, which puts a drain on the
 * blocking pool; the drain collects the waiting keys into one batch and hands it to dispatch_rows
 * with effects made for that batch. dispatch_row holds the table from key to effects, while
 * catch_up runs effects without looking at keys. The wake count keeps two drains of one watcher
 * from running at once. Between drains the daemon's map holds the watcher, and end takes it out
 * again.
 */
#include "daemon/rows/watcher.hpp"

#include <atomic>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/members.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/runtime.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "door/live_space.hpp"
#include "model/roles.hpp"
#include "store/store.hpp"

namespace tarnwick::daemon {
namespace {

bool begins(std::string_view key, std::initializer_list<std::string_view> prefixes) {
    for (const std::string_view prefix : prefixes)
        if (key.starts_with(prefix)) return true;
    return false;
}

// A failure here is said and then dropped, so the steps that follow in dispatch_row and catch_up
// still run.
void reconcile(std::string_view address, RowEffects& effects) {
    if (auto done = effects.reconcile_sessions(); !done) say_failed(address, "session rows", done);
}

// The daemon's appliers for one live space.
class DaemonEffects final : public RowEffects {
public:
    DaemonEffects(Daemon& d, std::shared_ptr<door::LiveSpace> live) : d_(d), live_(std::move(live)) {}

    void apply_roster() override { daemon::apply_roster(d_, *live_); }
    void apply_cap_row() override { daemon::apply_cap_row(d_, at()); }
    void apply_renderer() override { daemon::apply_renderer(d_, at()); }
    void apply_published() override { daemon::apply_published(d_, at(), Force::no); }
    void note_on_demand() override { daemon::note_on_demand(d_, at()); }
    // Here and in the other appliers wrapped in say_failed, a failure becomes a line on standard
    // error and does not keep the next effect from running.
    void refresh_others() override { say_failed(at(), "its record", daemon::refresh_others(d_, at())); }
    void settle_seats() override { say_failed(at(), "seats", daemon::settle_seats(d_, at())); }
    void settle_hosts() override { say_failed(at(), "hosts", daemon::settle_hosts(d_, at())); }
    void settle_owner_key() override { daemon::settle_owner_key(d_, at()); }
    void mirror_held() override { daemon::mirror_held(d_, at()); }
    Result<void> reconcile_sessions() override { return daemon::reconcile_sessions(d_, at()); }
    void apply_me_rows() override { say_failed(at(), "me rows", daemon::apply_me_rows(d_, at())); }
    void tell_pages(std::string_view topic) override { daemon::tell_pages(d_, at(), topic); }
    void tell_changed(std::string_view topic) override { daemon::tell_changed(d_, topic, std::nullopt); }
    // Asked afresh at each call; with no home known the answer is false.
    bool is_home() override {
        const auto home = home_address(d_);
        return home && *home == at();
    }

private:
    const std::string& at() const { return live_->address; }

    // A plain reference, so this object must not outlive the caller's own handle on the daemon;
    // handle_waiting destroys it before letting go of that handle.
    Daemon& d_;
    std::shared_ptr<door::LiveSpace> live_;
};

}  // namespace

// One live space's watcher. Its receiver is read by one drain at a time:
// every wake counts, and the drain that finds the count unchanged after
// reading everything waiting is the last.
struct Watcher : std::enable_shared_from_this<Watcher> {
    Watcher(std::string address, Runtime& runtime, std::weak_ptr<Daemon> daemon, std::weak_ptr<door::LiveSpace> live,
            EffectsFor effects, Broadcast<store::Op>::Receiver receiver)
        : address(std::move(address)),
          runtime(runtime),
          daemon(std::move(daemon)),
          live(std::move(live)),
          effects(std::move(effects)),
          receiver(std::move(receiver)) {}

    // Only the wake that finds the count at 0 posts a drain; a later one just raises the count,
    // which tells the running drain to look again. The task holds the watcher strongly, so the
    // watcher survives being replaced in or erased from the daemon's map while it drains.
    void wake() {
        if (wakes.fetch_add(1) == 0) runtime.blocking([self = shared_from_this()] { self->drain(); });
    }

    void drain() {
        for (;;) {
            // Read before the items are, so a wake that comes during the reading is not covered by
            // it. Say seen is 1 and two more wakes arrive: the count is 3, fetch_sub(1) returns 3
            // and leaves 2, and the loop goes round. Then seen is 2, fetch_sub(2) returns 2, and
            // the count is back at 0 for the next wake to post a new drain.
            const std::uint64_t seen = wakes.load();
            // Leaving this way keeps the count above 0, so later wakes post no drain on a watcher
            // that has given up its receiver.
            if (!handle_waiting()) return end();
            if (wakes.fetch_sub(seen) == seen) return;
        }
    }

    // Handles every item waiting, as one batch whose effects run once each;
    // false once the watcher is to end.
    bool handle_waiting() {
        if (!receiver) return false;
        // Rows merged together are broadcast while their writer still holds
        // the log: waiting for it to let go first makes them one batch, where
        // the first few alone would set off every effect once more.
        if (const auto space = live.lock(); space && space->rows) (void)space->rows->lock();
        std::vector<std::optional<std::string>> batch;  // a key, or none for a missed stretch
        bool closed = false;
        for (;;) {
            auto item = receiver->try_receive();
            if (std::holds_alternative<Empty>(item)) break;
            // Closing only ends the reading: keys already collected are still dispatched below
            // before false is returned.
            if (std::holds_alternative<Closed>(item)) {
                closed = true;
                break;
            }
            const auto* op = std::get_if<store::Op>(&item);
            // A batch made up only of unreserved rows stays empty, so no effects are built for it.
            if (op && !roles::is_reserved(op->key)) continue;
            if (op) batch.emplace_back(op->key);
            else batch.emplace_back(std::nullopt);
        }
        if (!batch.empty()) {
            // Strong handles for this batch only.
            const auto d = daemon.lock();
            const auto space = live.lock();
            // With either one gone the batch is dropped and the watcher ends.
            if (!d || !space) return false;
            // The effects are a temporary that lasts until dispatch_rows returns, and their strong
            // hold on the space goes with them.
            dispatch_rows(address, batch, *effects(*d, space));
        }
        return !closed;
    }

    void end() {
        receiver.reset();
        if (const auto d = daemon.lock())
            d->rows().watchers.with([&](std::map<std::string, std::shared_ptr<Watcher>>& kept) {
                // watch_rows may have put a newer watcher under the same address; comparing the
                // pointers keeps this one from erasing its successor.
                if (auto found = kept.find(address); found != kept.end() && found->second.get() == this)
                    kept.erase(found);
            });
    }

    const std::string address;
    Runtime& runtime;
    const std::weak_ptr<Daemon> daemon;
    const std::weak_ptr<door::LiveSpace> live;
    const EffectsFor effects;
    std::optional<Broadcast<store::Op>::Receiver> receiver;
    std::atomic<std::uint64_t> wakes{0};
};

void say_failed(std::string_view address, std::string_view what, const Result<void>& done) {
    if (done) return;
    std::cerr << address << ": " << what << ": " << done.error().message << "\n";
}

// The tests are not exclusive, so one key can run an effect twice. Past the reserved test,
// "seat/x" gives roster, seats, published things, hosts, published things again; "member/x" gives
// roster, seats, published things, cap row, then the "spaces" notice.
void dispatch_row(std::string_view address, std::string_view key, RowEffects& effects) {
    if (!roles::is_reserved(key)) return;
    effects.apply_roster();
    if (key.starts_with("publish/")) effects.apply_published();
    if (key.starts_with("door/")) {
        effects.note_on_demand();
        effects.refresh_others();
        // Asked once and kept, so the two notices for a door row go out both or not at all.
        const bool home = effects.is_home();
        if (home) effects.tell_changed("status");
        effects.apply_published();
        if (home) effects.tell_changed("devices");
    }
    // A "settings/dropped/" row is treated as a session row here, and further down it also matches
    // "settings/" and tells "spaces".
    if (begins(key, {"session/", "settings/dropped/"})) {
        effects.settle_seats();
        effects.apply_published();
        effects.mirror_held();
        reconcile(address, effects);
    }
    if (begins(key, {"session/", "allow/", "door/", "settings/dropped/"})) effects.tell_pages("sessions");
    if (begins(key, {"seat/", "member/"})) {
        effects.settle_seats();
        effects.apply_published();
    }
    if (begins(key, {"offer/", "host/", "seat/"})) {
        effects.settle_hosts();
        effects.apply_published();
    }
    if (key.starts_with("settings/owner/")) effects.settle_owner_key();
    if (key == "settings/renderer" || key == "settings/kept_layout") effects.apply_renderer();
    if (key == "settings/cap" || key.starts_with("member/")) effects.apply_cap_row();
    if (begins(key, {"settings/", "member/", "publish/"})) effects.tell_changed("spaces");
    if (key.starts_with("me/")) effects.apply_me_rows();
}

// With no key to go by, the steps run without conditions; as in dispatch_row, the roster comes
// first and seats are settled before published things are applied.
void catch_up(std::string_view address, RowEffects& effects) {
    effects.apply_roster();
    effects.settle_seats();
    effects.apply_cap_row();
    effects.apply_renderer();
    effects.apply_published();
    effects.refresh_others();
    effects.apply_me_rows();
    effects.settle_hosts();
    reconcile(address, effects);
    effects.tell_pages("sessions");
    effects.tell_changed("spaces");
}

std::unique_ptr<RowEffects> daemon_effects(Daemon& d, const std::shared_ptr<door::LiveSpace>& live) {
    return std::make_unique<DaemonEffects>(d, live);
}

void watch_rows(Daemon& d, Runtime& runtime, const std::shared_ptr<door::LiveSpace>& live, EffectsFor effects) {
    // A space without a row log has nothing to follow and gets no watcher.
    if (!live || !live->rows) return;
    auto receiver = live->rows->lock()->subscribe();
    auto watcher = std::make_shared<Watcher>(live->address, runtime, d.me(), live, std::move(effects),
                                             std::move(receiver));
    // The watcher owns the receiver this callback is set on, so the callback holds it weakly: a
    // strong handle could keep the watcher alive after the map had let it go.
    watcher->receiver->on_ready([weak = std::weak_ptr<Watcher>(watcher)] {
        if (const auto held = weak.lock()) held->wake();
    });
    d.rows().watchers.with([&](std::map<std::string, std::shared_ptr<Watcher>>& kept) {
        // The lasting strong hold on the watcher; one that is replaced here goes once no drain is
        // using it.
        kept[live->address] = watcher;
    });
}

}  // namespace tarnwick::daemon
