// The person's backup settings and the daily profile snapshot: whether one
// is due, and the loop that checks every 300 s and takes it.

#include "daemon/backups/backups.hpp"
#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/loops.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/runtime.hpp"
#include "daemon/tasks.hpp"
#include "model/keeper.hpp"
#include "util/log.hpp"
#include "vault/key_source.hpp"

namespace tarnwick::daemon {

backup::Settings backup_settings(Daemon& d) {
    backup::Settings settings;
    d.read_keeper([&settings](const keeper::Keeper& k) {
        if (k.backups) settings = *k.backups;
    });
    return settings;
}

Result<void> set_backup_settings(Daemon& d, const backup::Settings& settings) {
    return edit_keeper(d, [&settings](keeper::Keeper& k) { k.backups = settings; });
}

bool backup_due_at(const backup::Settings& settings, const std::vector<backup::Snapshot>& newest_first,
                   std::uint64_t now_s) {
    if (!settings.on) return false;
    for (const auto& snapshot : newest_first)
        if (snapshot.kind == backup::Kind::profile)
            return snapshot.at <= now_s && now_s - snapshot.at >= backup::k_day_s;
    return true;
}

bool backup_due(Daemon& d) {
    const auto settings = backup_settings(d);
    if (!settings.on) return false;
    return backup_due_at(settings, backups_of(d).list(), backup_env(d).now_ms() / 1000);
}

std::chrono::seconds backup_period(bool test_mode, const std::optional<std::string>& text) {
    const auto hurried = test_seconds(test_mode, text);
    return hurried && *hurried <= k_backup_every ? *hurried : k_backup_every;
}

namespace {

// One check, and the profile snapshot when it is due; then the next check
// if ticks came meanwhile. The due check reads headers, so from a thread of
// the runtime it moves to the blocking pool; the snapshot and its sweep run
// on backup threads, and nothing waits for them but their continuation,
// which runs the next check where it finds itself (a backup thread at its
// end, which may block).
void check(const std::weak_ptr<Daemon>& weak) {
    if (Runtime* runtime = Runtime::current(); runtime != nullptr && !Runtime::on_blocking_pool()) {
        runtime->blocking([weak] { check(weak); });
        return;
    }
    const auto d = weak.lock();
    if (!d) return;
    auto next = [weak] {
        if (const auto held = weak.lock(); held && held->backups().checks_due.fetch_sub(1) > 1) check(weak);
    };
    if (!backup_due(*d)) return next();
    back_up_profile(*d, "").then([next](Result<backup::Snapshot> taken) {
        if (!taken) diag("backup", taken.error().message);
        next();
    });
}

}  // namespace

Result<void> start_backup_loop(const std::shared_ptr<Daemon>& d) {
    const auto period = backup_period(vault::is_test_mode(), env_text("TARNWICK1_TEST_BACKUP_SECS"));
    every(d, period, period, [](Daemon& held) {
        if (held.backups().checks_due.fetch_add(1) == 0) check(held.me());
    });
    return {};
}

}  // namespace tarnwick::daemon
