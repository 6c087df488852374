#pragma once
// The periodic loops the start task starts once every space is up: the sync
// passes and door announcements, presence, the backup check, each held
// weakly by its loop. The meter loop is in `usage.hpp`.
//
// Call on a thread of the runtime; each returns at once.

#include <cstdint>
#include <memory>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The sync pass and the door announcements, first after 30 s, every 30 s.
Result<void> start_sync_loop(const std::shared_ptr<Daemon>& d);
// The presence loop: the greeting and the mail pass at once, then a tick
// every 300 s (the first 300 s after the start), holding the daemon weakly.
Result<void> start_presence_loop(const std::shared_ptr<Daemon>& d);
// The mail pass (daemon/mail/): the outbox's entries carried on, given up
// or followed up, then the person's own mailboxes drained.
Result<void> mail_tick_at(Daemon& d, std::uint64_t now);
// Retries leaving the invitations still to be left at other homes.
Result<void> telling_tick_at(Daemon& d, std::uint64_t now);
// The backup check: first after 300 s, then every 300 s (a test may ask
// for less, `backup_period` in daemon/backups/backups.hpp), the daily
// profile snapshot taken when it is due.
Result<void> start_backup_loop(const std::shared_ptr<Daemon>& d);

}  // namespace tarnwick::daemon
