#pragma once
// The daemon's side of the profile's backups folder (`<profile>/backups`,
// the store of `backup/backups.hpp`): the person's backup settings, whether
// the daily profile snapshot is due, the loop that takes it, and the
// snapshots and sweeps asked for.
//
// Every snapshot and every sweep runs on a thread of its own named
// "backup", at nice 19 and in the idle I/O class (`on_a_thread`); its
// caller gets a `OneShot` and either waits on it from a thread that may
// block (the blocking pool, the door's pool, a test) or hands it a
// continuation, which is how the loop keeps the runtime's threads free.
// A job's thread outlives its caller if need be and still writes its files.
//
// Locks: `BackupDesk::lock` (the backup lock, an async mutex) keeps profile
// snapshots and sweeps apart; snapshots of a space or a frame take no lock.
// Every take is marked in flight in `BackupDesk::takes`, which every store
// the daemon makes shares, so that a sweep beside a take spares `tmp/` and
// the blobs that take may still name.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backups.hpp"
#include "daemon/backups/one_shot.hpp"
#include "daemon/backups/recovery.hpp"
#include "daemon/backups/restore_profile.hpp"
#include "daemon/backups/restores.hpp"
#include "daemon/backups/views.hpp"
#include "util/async_mutex.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// ---- fixed figures ----
// The loop's first wait and its period.
inline constexpr std::chrono::seconds k_backup_every{300};
// A label given to a snapshot on request, in characters.
inline constexpr std::size_t k_label_chars = 120;

// ---- sentences ----
inline constexpr std::string_view k_label_too_long = "a label is at most 120 characters";

// What the daemon holds for its backups. Shared, so that a backup thread
// whose caller has gone still finds the lock and the marks it lets go of.
struct BackupDesk {
    AsyncMutex lock;
    backup::Takes takes;
    // Ticks of the loop not yet checked: one check at a time, the missed
    // ones back to back after it.
    std::atomic<unsigned> checks_due{0};
};

// ---- the backup thread ----
// Starts `body` on a new thread named "backup", lowered to nice 19 and the
// idle I/O class (a refusal of either is ignored); never joined. The
// system's error when no thread can be started.
Result<void> start_backup_thread(std::function<void()> body);

// Runs `job` on a backup thread; its result comes through the channel. A
// job that throws ends without a result: "the backup thread stopped".
template <class T>
OneShot<T> on_a_thread(std::function<Result<T>()> job) {
    auto [sender, receiver] = OneShot<T>::channel();
    auto held = std::make_shared<typename OneShot<T>::Sender>(std::move(sender));
    auto started = start_backup_thread([job = std::move(job), held]() mutable { held->send(job()); });
    if (!started) return OneShot<T>::ready(std::unexpected(std::move(started.error())));
    return std::move(receiver);
}

// ---- settings ----
// The keeper's `backups`, or the defaults (on, 30 days, 6 %) while unset.
backup::Settings backup_settings(Daemon& d);
// Stores them in the keeper and saves `person.json`; a failed save is the
// result and leaves the settings in memory as they were.
Result<void> set_backup_settings(Daemon& d, const backup::Settings& settings);

// ---- the daily snapshot ----
// Whether a profile snapshot is due at `now_s` (seconds since the epoch),
// given the settings and the snapshots newest first: with `on`, when no
// profile snapshot is there or the newest one's `at` is a day or more ago.
// One whose `at` lies ahead (the clock set back) waits for `at` plus a day.
bool backup_due_at(const backup::Settings& settings, const std::vector<backup::Snapshot>& newest_first,
                   std::uint64_t now_s);
// The same for this profile now; reads the headers from disk.
bool backup_due(Daemon& d);
// The loop's first wait and period: 300 s; under `TARNWICK1_TEST_MODE=1`,
// `TARNWICK1_TEST_BACKUP_SECS` when it is a whole number from 1 to 300.
std::chrono::seconds backup_period(bool test_mode, const std::optional<std::string>& text);
// The clock the backups read: the daemon's, but under `TARNWICK1_TEST_MODE=1`
// with `TARNWICK1_TEST_BACKUP_AHEAD` naming a file, ahead of it by the whole
// seconds that file holds at each reading (none or unreadable: not ahead),
// so that a test moves days on without waiting them out.
Env& backup_env(Daemon& d);

// ---- snapshots ----
// `<profile>/backups`.
std::filesystem::path backups_root(const Daemon& d);
// The store of this profile's backups, on the daemon's Env, its takes
// marked in the daemon's `Takes`. Holds the desk by reference: keep the
// daemon (or its desk) while using it.
backup::Backups backups_of(Daemon& d);

// What one snapshot takes: of what, under which label, from which folder.
struct TakeArgs {
    backup::Kind kind = backup::Kind::profile;
    std::string of;
    std::string label;
    bool automatic = false;
    std::filesystem::path root;
    backup::Skip skip;  // empty: nothing is left out
};
// The one way every snapshot is taken: on a backup thread, marked in flight
// for the sweep; a profile snapshot also saves the file index after it
// (its failure is the result, the snapshot stays). Tells "backups" on
// success. Takes no lock: the caller holds the backup lock for a profile
// snapshot.
OneShot<backup::Snapshot> take_backup(Daemon& d, TakeArgs args);
// A profile snapshot under the backup lock (the label as given), then a
// sweep; the sweep's failure is the result, the snapshot stays.
OneShot<backup::Snapshot> back_up_profile(Daemon& d, std::string label);
// One sweep under the backup lock with the person's settings; tells
// "backups" on success.
OneShot<backup::Stats> sweep_backups(Daemon& d);

// The label of a snapshot on request: trimmed of white space, at most 120
// characters (Unicode scalar values) after that.
Result<std::string> request_label(std::string_view label);
// The folder of the own space at the address, else of this device's copy:
// "this device did not join {}" when neither is here.
Result<std::filesystem::path> snapshot_folder(Daemon& d, std::string_view address);

// The following block (space lookups, file work): call them where a
// thread may block.
// A snapshot of one space on request, then a sweep.
OneShot<backup::Snapshot> snapshot_space(Daemon& d, std::string_view address, std::string_view label);
// The safety snapshot of a space before something is put back into it,
// labelled "before putting back {}" with `what`, marked automatic.
OneShot<void> keep_before(Daemon& d, std::string_view address, std::string_view what);
// Removes one snapshot (its blobs go at a later sweep); tells "backups".
// A well-formed id that names nothing succeeds; a malformed one is "no
// such backup" and tells nothing.
Result<void> drop_backup(Daemon& d, std::string_view id);

}  // namespace tarnwick::daemon
